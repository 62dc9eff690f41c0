"""The `blobscope` command line: the batch of images, its output and its progress."""

from __future__ import annotations

import sys
from dataclasses import replace
from pathlib import Path

from blobscope._validation import usable_cores
from blobscope.cli import console, interrupt, memory
from blobscope.cli.naming import output_folders
from blobscope.cli.options import Options, chosen_outputs, parse_arguments
from blobscope.cli.processing import Outcome, process_image
from blobscope.cli.progress import BatchProgress, phases_for
from blobscope.cli.reading import read_header


def _memory_refusal(path: str, header, needed: int, budget: float, options: Options) -> Outcome:
    return Outcome(path=path, folder="", error=memory.refusal(
        header.rows, header.cols, needed, budget, options.chunks))


def _outcomes(jobs, options: Options, workers: int, headers, estimates, budget, stopping):
    """(index, outcome) of every image that is run, in the order they finish."""
    runnable = []
    for index, ((path, _), estimate) in enumerate(zip(jobs, estimates)):
        if estimate > budget:
            yield index, _memory_refusal(path, headers[index], estimate, budget, options)
        else:
            runnable.append(index)
    if workers <= 1 or len(runnable) <= 1:
        for index in runnable:
            if stopping():
                return
            path, folder = jobs[index]
            header = headers[index]
            with phases_for(console.escaped(path), header.pixels if header else 0) as phase:
                outcome = process_image(path, folder, options, phase)
            yield index, outcome
        return
    from blobscope.cli.workers import run_tasks

    def failed(task: int, reason: str) -> Outcome:
        return Outcome(path=jobs[runnable[task]][0], folder="", error=reason)

    def task(index: int, reserved: float) -> tuple:
        return (*jobs[index], replace(options, reserved=reserved))

    def again(task_index: int, outcome: Outcome):
        # Its decoded image needs more than was reserved: it waits for that much.
        if outcome.needs is None:
            return None
        return task(runnable[task_index], outcome.needs), outcome.needs

    tasks = [task(i, estimates[i]) for i in runnable]
    finite_budget = None if budget == memory.NO_LIMIT else int(budget)
    for task_index, outcome in run_tasks(tasks, process_image, workers, failed,
                                         [estimates[i] for i in runnable], finite_budget,
                                         stopping, again):
        yield runnable[task_index], outcome


def _report(outcome: Outcome, options: Options) -> bool:
    """Print one image's result; True when it failed."""
    if options.verbose and outcome.engine_output:
        console.say(outcome.engine_output, end="")
    if outcome.error is None:
        console.say(outcome.summary)
        return False
    console.complain(f"blobscope: error: {outcome.path}: {outcome.error}")
    return True


def main(argv: list[str] | None = None) -> int:
    console.prepare_streams()
    interrupt.install_handler()
    try:
        return _run(argv)
    except KeyboardInterrupt:
        interrupt.ignore_from_now()
        console.complain("blobscope: interrupted")
        return interrupt.leave(interrupt.EXIT_INTERRUPTED)
    except console.OutputClosed:
        return console.EXIT_PIPE_CLOSED


def _run(argv) -> int:
    args = parse_arguments(argv)
    if args.dask:
        from blobscope.cli.chunked import missing_extra

        missing = missing_extra()
        if missing:
            console.complain(f"blobscope: error: {missing}")
            return 1
    outputs = chosen_outputs(args.outputs, args.dask)
    options = Options(threshold=args.threshold, min_object=args.min_object,
                      min_hole=args.min_hole, tiles=tuple(args.tiles) if args.tiles else None,
                      verbose=args.verbose, outputs=outputs, overwrite=args.overwrite,
                      chunks=args.chunks if args.dask else None,
                      connectivity=args.connectivity,
                      properties=args.properties, intensity=args.intensity)
    jobs = list(zip(args.images, output_folders(args.images, Path(args.out))))
    workers = args.jobs
    if workers > usable_cores():
        workers = usable_cores()
        console.complain(f"blobscope: --jobs {args.jobs}: running {workers} at a time, the "
                         "number of cores this process may use")
    budget = memory.available() if args.max_memory is None else args.max_memory
    options = replace(options, max_memory=budget, reserved=budget)
    if args.dask:  # what the chunks, the runs held until the merge and the merge take
        from blobscope.cli import chunked

        sized = [chunked.estimate(path, args.chunks, chunked.workers()) for path, _ in jobs]
        headers, estimates = [h for h, _ in sized], [e for _, e in sized]
    else:
        headers = [read_header(path) for path, _ in jobs]
        estimates = [memory.estimate(header, options.outputs)
                     for header in headers]

    closed = False
    failures = 0
    done: dict[int, Outcome] = {}
    shown = 0
    progress = BatchProgress(len(jobs))
    outcomes = _outcomes(jobs, options, workers, headers, estimates, budget, lambda: closed)
    try:
        for index, outcome in outcomes:
            done[index] = outcome
            progress.step()
            # Results are printed in input order.
            while shown in done and not closed:
                outcome = done.pop(shown)
                shown += 1
                try:
                    with progress.hidden():
                        failures += _report(outcome, options)
                except console.OutputClosed:
                    closed = True  # the images in hand are finished and written, then stop
    finally:
        outcomes.close()
        progress.close()
    if closed:
        return console.EXIT_PIPE_CLOSED
    if failures and len(jobs) > 1:
        console.complain(f"blobscope: {failures} of {len(jobs)} images failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
