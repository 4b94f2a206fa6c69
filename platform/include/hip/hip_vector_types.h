#pragma once
#include "hiphost/vector_types.h"
