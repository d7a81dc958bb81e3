# The project's commands. Every target first installs what is missing (apt).
BUILD ?= build
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build test bench demo clean

bootstrap:
	bash tools/bootstrap.sh

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python; \
	else echo "no Python tests yet"; fi

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash tools/run_benchmarks.sh $(BUILD)

# Builds only the Python module, which is all the demo runs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target brindlex
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

clean:
	rm -rf $(BUILD)
