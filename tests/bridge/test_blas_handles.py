"""The bridge's BLAS handle: one per (thread, device), as PyTorch keeps its own.

Two threads running GEMMs on one device on different streams must not share
a handle (its stream binding and workspace), and a device's GEMMs run on a
handle of that device.
"""

import threading


def _handles_on_two_devices(ctx):
    import hiphost_testing as hip
    import torch  # noqa: F401  (before the modules)

    import torch_hip_testing as bridge

    def per_device():
        mine = {}
        for device in (0, 1, 0):
            hip.set_device(device)
            mine.setdefault(device, set()).add(bridge.current_blas_handle())
        hip.set_device(0)
        return mine

    main = per_device()
    # Two threads alive at once (each waits for the other before it ends).
    both_alive = threading.Barrier(2)
    seen = {}

    def worker(name):
        seen[name] = per_device()
        both_alive.wait()

    threads = [threading.Thread(target=worker, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"main": main, "again": per_device(), **seen}


def test_one_handle_per_thread_and_device(multiprocess):
    (seen,) = multiprocess.run_workers(_handles_on_two_devices, 1,
                                       env={"HIPHOST_DEVICE_COUNT": 2}, timeout=120)
    # One handle per device for a thread, the same on every call.
    for name in ("main", "a", "b"):
        assert all(len(handles) == 1 for handles in seen[name].values()), (name, seen[name])
    assert seen["again"] == seen["main"]
    # Distinct across devices and across threads alive together.
    handles = [next(iter(seen[name][d])) for name in ("main", "a", "b") for d in (0, 1)]
    assert len(set(handles)) == len(handles), seen
