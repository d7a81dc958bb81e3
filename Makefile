# The project's commands. Every target first installs what is missing (apt).
BUILD ?= build
# `make bench`: its own build tree, without the invariant checks.
BENCH_BUILD ?= build-bench
PYTHON ?= /usr/bin/python3
JOBS ?= $(shell nproc)
# `make fuzz`: the fuzz build's directory, the seconds per target and the
# targets (all when empty; names without the "fuzz_" prefix).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?=
# The fuzz build: clang 14, ASan and UBSan at -O1; `make sanitize-test` runs
# the tests in it, `make fuzz` the fuzz targets.
FUZZ_CMAKE_ARGS = -DBRINDLEX_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: bootstrap bootstrap-bench configure build test sanitize-test fuzz bench demo clean

bootstrap:
	bash tools/bootstrap.sh

# What only the benchmarks need besides: the peer engines of ../shared/bench.
bootstrap-bench:
	bash tools/bootstrap.sh bench

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  env $$(cat $(BUILD)/sanitizer.env 2>/dev/null) \
	    PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python; \
	else echo "no Python tests yet"; fi

sanitize-test:
	$(MAKE) test BUILD=$(FUZZ_BUILD) CMAKE_ARGS="$(FUZZ_CMAKE_ARGS) $(CMAKE_ARGS)"

fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja $(FUZZ_CMAKE_ARGS) $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash tools/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: bootstrap bootstrap-bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DBRINDLEX_DCHECK=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks brindlex
	bash tools/run_benchmarks.sh $(BENCH_BUILD)

# Builds only the Python module, which is all the demo runs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target brindlex
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

# build-release: pip's build tree (setup.py).
clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) build-release
