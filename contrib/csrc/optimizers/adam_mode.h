// Where epsilon (Adam) or weight decay (LAMB) enters an optimizer step.
//
// Taken unchecked from a Python int and compared with zero only: any value
// other than ADAM_MODE_0 acts as ADAM_MODE_1.
//   Adam kernels: 0 puts epsilon under the square root of the second moment,
//                 any other value adds it after the root.
//   LAMB kernels: 0 adds the weight decay term to the gradient before the
//                 moments, any other value adds it to the update term.
#pragma once

// A fixed 4-byte underlying type, so that every int value is a valid
// adamMode_t (an unfixed enum of these two values only holds 0 and 1).
typedef enum : int {
  ADAM_MODE_0 = 0,
  ADAM_MODE_1 = 1,
} adamMode_t;
