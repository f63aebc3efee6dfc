# Front end for the CMake build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 600
SMOKE_SECONDS ?= 60
CMAKE ?= cmake
PREFIX ?= /usr/local
BUILD_DIR ?= build

.PHONY: all build build-tests install install-files install-lz4-link uninstall deb-check asan fuzz-build test test-normal test-asan fuzz-smoke fuzz demo bench deps clean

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

# make install [PREFIX=/usr/local] [DESTDIR=...]: the program, its man page and
# its bash completion; make uninstall removes them again.
install: build
	@$(MAKE) --no-print-directory install-files

install-files:
	@DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Opt-in: a link named lz4 next to the program makes it the lz4 stand-in. An
# lz4 that is not such a link is left alone.
install-lz4-link:
	@link="$(DESTDIR)$(PREFIX)/bin/lz4"; \
	if [ -e "$$link" ] || [ -L "$$link" ]; then \
	  if [ "$$(readlink "$$link")" = tarvok ]; then exit 0; fi; \
	  echo "$$link exists and is not a link to tarvok; left alone" >&2; exit 1; \
	fi; \
	ln -s tarvok "$$link" && echo "-- Installing: $$link -> tarvok"

uninstall:
	@root="$(DESTDIR)$(PREFIX)"; \
	if [ "$$(readlink "$$root/bin/lz4" 2>/dev/null)" = tarvok ]; then rm -f "$$root/bin/lz4"; fi; \
	rm -f "$$root/bin/tarvok" "$$root/share/man/man1/tarvok.1" \
	  "$$root/share/bash-completion/completions/tarvok"; \
	rm -rf "$$root/share/doc/tarvok"

# Builds the Debian package and installs it (needs root or sudo).
deb-check:
	@scripts/deb-check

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
	@if [ "$(CI_DEB)" = 1 ]; then scripts/deb-check; fi

fuzz: deps fuzz-build
	@scripts/fuzz $(FUZZ_SECONDS)

demo: deps build
	@scripts/demo

bench: deps build
	@bench/run

clean:
	rm -rf build build-asan build-fuzz
