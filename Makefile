# Front end for the CMake build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 600
SMOKE_SECONDS ?= 60
CMAKE ?= cmake

.PHONY: all build build-tests asan fuzz-build test test-normal test-asan fuzz-smoke fuzz demo bench deps clean

all: build

deps:
	@scripts/install-deps

# `make` and `make demo` build the program only; the tests are built by `make test`.
build:
	@$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build -j $(JOBS) --target tarvok

build-tests:
	@$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

asan:
	@CXX=clang++-14 $(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVOK_SANITIZE=ON >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)

fuzz-build:
	@CXX=clang++-14 $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOK_FUZZ=ON >/dev/null
	@$(CMAKE) --build build-fuzz -j $(JOBS)

test-normal: build-tests
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

fuzz-smoke: fuzz-build
	@scripts/fuzz $(SMOKE_SECONDS)

test: deps
	@$(MAKE) --no-print-directory test-normal
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz-smoke

fuzz: deps fuzz-build
	@scripts/fuzz $(FUZZ_SECONDS)

demo: deps build
	@scripts/demo

bench: deps build
	@bench/run

clean:
	rm -rf build build-asan build-fuzz
