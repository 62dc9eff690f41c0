SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
ENGINE_BUILD := build/engine-tests
# Parallel compile jobs: the cores, at most 8 (a sanitized unit takes about a GB to compile).
export BUILD_JOBS := $(shell n=$$(nproc); echo $$((n < 8 ? n : 8)))

CONSTRAINTS := requirements/constraints.txt

.PHONY: setup setup-tests test test-engine test-python demo clean lint test-py313 constraints check-latest

# The module and the command (what `make demo` needs).
setup:
	@bash scripts/setup.sh

# The same, and what the tests need: pytest, scikit-image and GoogleTest.
setup-tests:
	@bash scripts/setup.sh --tests

test: setup-tests test-engine test-python

test-engine:
	cmake -S . -B $(ENGINE_BUILD) -DBLOBSCOPE_TESTS=ON -DBLOBSCOPE_PYTHON=OFF >/dev/null
	cmake --build $(ENGINE_BUILD) -j $(BUILD_JOBS)
	ctest --test-dir $(ENGINE_BUILD) --output-on-failure

test-python:
	$(PY) -m pytest tests/python

# The type checks: mypy --strict over the package, blobscope.dask, the Blobscope stubs and
# the README's examples (the tests marked `typecheck`, which `make test` leaves out).
lint: setup-tests
	$(PY) -m pytest tests/python -m typecheck

# The blobscope package, its command and blobscope.dask under Python 3.13, in .venv-3.13:
# the tests that do not need the Blobscope module, which is built for 3.12 only.
VENV_313 := .venv-3.13
test-py313:
	@VENV=$(VENV_313) PYTHON_VERSION=3.13 bash scripts/setup.sh --tests
	$(VENV_313)/bin/python -m pytest tests/python

# Makes $(CONSTRAINTS) anew from the newest releases (then run `make test` and
# `make test-py313` before committing it).
constraints:
	bash scripts/lock_requirements.sh

# The whole suite on the newest releases of every dependency, in a throw-away environment
# (build/latest-venv), to see a break that a release elsewhere would bring users before
# they do. Not part of CI, which runs on the locked versions.
LATEST_VENV := build/latest-venv
check-latest:
	rm -rf $(LATEST_VENV)
	@VENV=$(LATEST_VENV) bash scripts/setup.sh --tests --latest
	$(LATEST_VENV)/bin/python -m pip list --format=freeze | grep -v '^blobscope==' \
	    > build/latest-versions.txt
	@diff <(grep -v '^#' $(CONSTRAINTS) | sort -f) <(sort -f build/latest-versions.txt) \
	    | grep '^>' | sed 's/^> /newer than locked: /' || true
	$(LATEST_VENV)/bin/python -m pytest tests/python -m "typecheck or not typecheck"

# Labels the committed sample (made by scripts/make_sample.py) with the blobscope command.
DEMO_OUT := build/demo
demo: setup
	rm -rf $(DEMO_OUT)
	$(VENV)/bin/blobscope data/sample_blobs.png --out $(DEMO_OUT) --min-object 15 --min-hole 20
	@echo "Outputs in $(DEMO_OUT)/sample_blobs/: features.csv, labels.png, overlay.png, blobscope.json"

# Times the engine against its peers, installing them first; writes bench/results.md and
# bench/results.png. `make bench BENCH_ARGS=--quick` is a smoke run on small images.
.PHONY: bench
bench: setup
	$(PY) -m pip install -q -r requirements/bench.txt -c $(CONSTRAINTS)
	$(PY) bench/run.py $(BENCH_ARGS)
	$(PY) bench/regionprops_bench.py $(BENCH_ARGS)
	$(PY) bench/connectivity_bench.py $(BENCH_ARGS)

# The blobscope command as a whole process on 4096² and 8192² masks, against its time and
# memory targets; writes bench/command_results.md and its section of bench/results.md.
.PHONY: bench-command
bench-command: setup
	$(PY) bench/command_run.py $(BENCH_ARGS)

# blobscope.dask against dask-image and against labelling in memory; writes
# bench/dask_results.md. `make bench-dask BENCH_ARGS=--scale` runs the 70000² image instead
# (about ten minutes or more), `BENCH_ARGS=--quick` is a smoke run.
.PHONY: bench-dask
bench-dask: setup
	$(PY) -m pip install -q -r requirements/bench.txt -c $(CONSTRAINTS)
	$(PY) bench/dask_run.py $(BENCH_ARGS)

# The engine tests and the whole Python suite against an ASan + UBSan build (build/sanitize),
# with leak detection on; the module in .venv is left as it is.
.PHONY: test-sanitize
test-sanitize: setup-tests
	bash scripts/test_sanitize.sh

# The libFuzzer target over the engine, run for FUZZ_SECONDS (installs clang when missing),
# then the random comparison of the blobscope package with the Blobscope module for as long,
# and of blobscope.regionprops_table with scikit-image's for as long again.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh
	BLOBSCOPE_FACE_SECONDS=$(FUZZ_SECONDS) $(PY) -m pytest -q -p no:cacheprovider \
	    tests/python/test_array_face_equivalence.py
	BLOBSCOPE_REGIONPROPS_SECONDS=$(FUZZ_SECONDS) $(PY) -m pytest -q -p no:cacheprovider \
	    tests/python/test_regionprops_equivalence.py

clean:
	rm -rf build $(VENV_313)
