VENV ?= .venv
PY := $(VENV)/bin/python
ENGINE_BUILD := build/engine-tests

.PHONY: setup test test-engine test-python demo clean

setup:
	@bash scripts/setup.sh

test: setup test-engine test-python

test-engine:
	cmake -S . -B $(ENGINE_BUILD) -DBLOBSCOPE_TESTS=ON -DBLOBSCOPE_PYTHON=OFF >/dev/null
	cmake --build $(ENGINE_BUILD) -j 2
	ctest --test-dir $(ENGINE_BUILD) --output-on-failure

test-python:
	$(PY) -m pytest tests/python

demo: setup
	$(PY) scripts/demo.py

clean:
	rm -rf build
