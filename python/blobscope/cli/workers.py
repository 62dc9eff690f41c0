"""Running images in worker processes, where one worker's death costs one image.

Each worker is a spawned process that takes one task at a time over its own pipe, so the
parent always knows which image a worker holds. A worker that dies (killed by the
out-of-memory killer, say) fails that image alone; a fresh worker takes its place and
the other images go on. A task starts only while the memory estimates of the running
tasks, its own included, stay within the budget (a task alone always starts).
"""

from __future__ import annotations

import ctypes
import multiprocessing
import os
import signal
from collections import deque
from multiprocessing.connection import wait
from typing import Callable


def _serve(conn, work: Callable) -> None:
    # The first Ctrl-C (or SIGTERM from the parent) stops the image in hand, whose
    # temporary files are removed on the way out; a second one is ignored meanwhile.
    from blobscope.cli.interrupt import EXIT_INTERRUPTED, ignore_from_now, install_handler, leave

    install_handler()
    try:
        while True:
            task = conn.recv()
            if task is None:
                return
            conn.send(work(*task))
    except KeyboardInterrupt:
        ignore_from_now()
        leave(EXIT_INTERRUPTED)  # a library thread blocked in a read must not keep it alive
    except (EOFError, BrokenPipeError):
        return


def _death(process) -> str:
    code = process.exitcode
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return f"its worker process was killed by {name}"
    return f"its worker process ended unexpectedly (exit status {code})"


class _Worker:
    def __init__(self, context, work):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_serve, args=(child, work), daemon=True)
        self.process.start()
        child.close()
        self.task: int | None = None


def run_tasks(tasks: list[tuple], work: Callable, workers: int, failed: Callable,
              estimates: list[int] | None = None, budget: int | None = None,
              stopping: Callable[[], bool] = lambda: False, again: Callable | None = None):
    """Yield (index, result) for every task as the workers finish them; a task whose
    worker died yields `failed(index, reason)`. `again(index, result)`, if given, may
    return (task, estimate) instead of None: the task is then not done but waits, first
    in line, to run anew with that estimate. Once `stopping()` is true no further task
    starts, and the generator ends when the running ones are done. Closing the generator
    (or an exception in the caller, such as KeyboardInterrupt) stops every worker."""
    context = multiprocessing.get_context("spawn")
    tasks = list(tasks)
    estimates = list(estimates or [0] * len(tasks))
    waiting = deque(range(len(tasks)))
    pool = [_Worker(context, work) for _ in range(min(workers, len(tasks)))]
    finished = False
    try:
        while True:
            if stopping():
                waiting.clear()
            for worker in [w for w in pool if w.task is None and not w.process.is_alive()]:
                # Died between tasks (after sending its last result): replace it.
                worker.process.join()
                worker.conn.close()
                pool.remove(worker)
                if waiting:
                    pool.append(_Worker(context, work))
            _hand_out(pool, waiting, tasks, estimates, budget)
            busy = [w for w in pool if w.task is not None]
            if not busy:
                break
            # A timeout, so that a Ctrl-C taken by one of this process's library threads
            # is still acted on soon by this, the main thread.
            ready = wait([w.conn for w in busy] + [w.process.sentinel for w in busy],
                         timeout=0.5)
            for worker in busy:
                if worker.conn in ready or worker.process.sentinel in ready:
                    index, result = worker.task, None
                    try:
                        if worker.conn.poll():
                            result = worker.conn.recv()
                    except (EOFError, OSError):
                        result = None
                    if result is None:
                        worker.process.join()
                        result = failed(index, _death(worker.process))
                        worker.conn.close()
                        pool.remove(worker)
                        if waiting and not stopping():
                            pool.append(_Worker(context, work))
                    else:
                        worker.task = None
                        retry = again(index, result) if again is not None else None
                        if retry is not None:
                            tasks[index], estimates[index] = retry
                            waiting.appendleft(index)
                            continue
                    yield index, result
        finished = True
    finally:
        _stop(pool, politely=finished)


def _hand_out(pool, waiting, tasks, estimates, budget) -> None:
    running = sum(estimates[w.task] for w in pool if w.task is not None)
    for worker in pool:
        if not waiting or worker.task is not None:
            continue
        index = waiting[0]
        alone = all(w.task is None for w in pool)
        if budget is not None and not alone and running + estimates[index] > budget:
            return  # wait for memory to free up
        waiting.popleft()
        worker.task = index
        running += estimates[index]
        worker.conn.send(tasks[index])


try:
    _tgkill = ctypes.CDLL(None, use_errno=True).tgkill
except (OSError, AttributeError):
    _tgkill = None


def _stop_main_thread(pid: int) -> None:
    """SIGTERM to the worker's main thread itself: a signal sent to the process may be
    taken by one of its library threads, and then does not interrupt a main thread that
    waits in a system call (on a named pipe, say)."""
    if _tgkill is not None and _tgkill(pid, pid, signal.SIGTERM) == 0:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def _stop(pool, politely: bool) -> None:
    for worker in pool:
        if politely and worker.process.is_alive():
            try:
                worker.conn.send(None)
            except OSError:
                pass
        elif worker.process.is_alive():
            _stop_main_thread(worker.process.pid)
    for worker in pool:
        worker.process.join(timeout=30)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()
        worker.conn.close()
