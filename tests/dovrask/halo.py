"""Halo tensors in every layout, their reference data, and a rank's buffers
for the exchange through peer memory."""

import torch

import dovrask

DTYPES = [torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64, torch.float16,
          torch.float32, torch.float64]

# layout -> (dimensions in order, shape_is_nhwc)
LAYOUTS = {
    "nchw": ("nchw", False),
    "nhwc": ("nhwc", True),
    "channels_last": ("nchw", False),  # N, C, H, W sizes over N, H, W, C memory
    "chw": ("chw", False),
    "hwc": ("hwc", True),
}

SIGNAL_WORDS = 8


def halo_tensor(layout, dtype, n, c, h, w, offset=0, fill=None):
    """A halo of n images of c x h x w in `layout`, its storage starting
    `offset` elements in; filled with `fill` (a value) or left as is."""
    order, _ = LAYOUTS[layout]
    extent = dict(n=n, c=c, h=h, w=w)
    numel = n * c * h * w if "n" in order else c * h * w
    storage = torch.empty(numel + offset, dtype=dtype)[offset:]
    if layout == "channels_last":
        t = storage.view(n, h, w, c).permute(0, 3, 1, 2)
    else:
        t = storage.view(*[extent[d] for d in order])
    if fill is not None:
        t.fill_(fill)
    return t


def shape_is_nhwc(layout):
    return LAYOUTS[layout][1]


def random_fill(t, seed):
    """Fills t with reproducible values of its type (no NaN)."""
    g = torch.Generator().manual_seed(seed)
    if t.dtype.is_floating_point:
        values = torch.randn(t.shape, generator=g, dtype=torch.float64) * 100
    else:
        info = torch.iinfo(t.dtype)
        values = torch.randint(max(info.min, -(2**40)), min(info.max, 2**40), t.shape, generator=g,
                               dtype=torch.int64)
    t.copy_(values.to(t.dtype))
    return t


def first_image(t, layout):
    return t if layout in ("chw", "hwc") else t[0]


class RankBuffers:
    """One raw allocation per rank: its signal words (waits) and its two
    transfer buffers, at 256-byte aligned offsets, shared with the other ranks
    through memory-handle blobs."""

    def __init__(self, halo_bytes):
        self.tx_bytes = (max(halo_bytes, 1) + 255) // 256 * 256
        self.top_tx_offset = 256
        self.btm_tx_offset = 256 + self.tx_bytes
        self.size = self.btm_tx_offset + self.tx_bytes
        self.address = dovrask.allocate_raw(self.size)
        assert self.address != 0
        self.peers = None

    def blob(self):
        return dovrask.get_raw_ipc_address(self.address)

    def open(self, blobs, rank):
        self.peers = dovrask.get_raw_peers(torch.stack(blobs), rank, self.address)
        assert all(self.peers), self.peers
        return self.peers

    def waits(self, address=None):
        return dovrask.blob_view_int(address or self.address, [SIGNAL_WORDS], False)

    def tx(self, address, offset, like):
        """A transfer buffer at address + offset shaped and laid out like `like`."""
        nbytes = like.numel() * like.element_size()
        raw = dovrask.blob_view_int(address + offset, [self.tx_bytes // 4], False)
        flat = raw.view(torch.uint8)[:nbytes].view(like.dtype)
        if like.dim() == 4 and not like.is_contiguous() and like.is_contiguous(
                memory_format=torch.channels_last):
            n, c, h, w = like.shape
            return flat.view(n, h, w, c).permute(0, 3, 1, 2)
        return flat.view(like.shape)
