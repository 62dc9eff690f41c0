VENV ?= .venv
PY := $(VENV)/bin/python
ENGINE_BUILD := build/engine-tests

.PHONY: setup setup-tests test test-engine test-python demo clean

# The module and the command (what `make demo` needs).
setup:
	@bash scripts/setup.sh

# The same, and what the tests need: pytest, scikit-image and GoogleTest.
setup-tests:
	@bash scripts/setup.sh --tests

test: setup-tests test-engine test-python

test-engine:
	cmake -S . -B $(ENGINE_BUILD) -DBLOBSCOPE_TESTS=ON -DBLOBSCOPE_PYTHON=OFF >/dev/null
	cmake --build $(ENGINE_BUILD) -j 2
	ctest --test-dir $(ENGINE_BUILD) --output-on-failure

test-python:
	$(PY) -m pytest tests/python

# Labels the committed sample (made by scripts/make_sample.py) with the blobscope command.
DEMO_OUT := build/demo
demo: setup
	rm -rf $(DEMO_OUT)
	$(VENV)/bin/blobscope data/sample_blobs.png --out $(DEMO_OUT) --min-object 15 --min-hole 20
	@echo "Outputs in $(DEMO_OUT)/sample_blobs/: features.json, features.csv, boundaries.json, labels.png, overlay.png, blobscope.json"

# Times the engine against its peers, installing them first; writes bench/results.md and
# bench/results.png. `make bench BENCH_ARGS=--quick` is a smoke run on small images.
.PHONY: bench
bench: setup
	$(PY) -m pip install -q -r requirements/bench.txt
	$(PY) bench/run.py $(BENCH_ARGS)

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
	$(PY) -m pip install -q -r requirements/bench.txt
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
	rm -rf build
