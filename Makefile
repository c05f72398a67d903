# make run: install what is missing, build and start the program: a window
# where a display exists, else the system browser (make run ARGS=--browser
# asks for the browser anyway).
# make test: install what is missing, build and run every test.
# make test-sanitize: the same under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of its own
# (make test-sanitize SANITIZE=thread: under ThreadSanitizer, with the
# suppressions of scripts/tsan.supp, each line there with its reason). Line
# tables only (-g1): the reports name files and lines, the build stays a few
# GB.
BUILD_DIR ?= build
ARGS ?=
JOBS ?= $(shell nproc)
SANITIZE ?= address
SANITIZE_DIR = $(BUILD_DIR)-sanitize-$(SANITIZE)
# By absolute path: the tests run in the build directory, and the launcher's
# tests start the real program in directories of their own.
TSAN_SUPPRESSIONS := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))/scripts/tsan.supp

.PHONY: deps build run test test-sanitize bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -z "$(ARGS)" ] && [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "Aucun affichage : lancement dans le navigateur du système (--browser)." >&2; \
	  $(BUILD_DIR)/desktop --browser; \
	else \
	  $(BUILD_DIR)/desktop $(ARGS); \
	fi

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
	  -DCORVANTHEL_SANITIZE=$(SANITIZE) -DCORVANTHEL_BUILD_BENCHMARKS=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(TSAN_SUPPRESSIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	for b in $(BUILD_DIR)/*_bench; do $$b; done

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-sanitize-*
