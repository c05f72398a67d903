# make run: install what is missing, build and start the program: a window
# where a display exists, else the system browser (make run ARGS=--browser
# asks for the browser anyway).
# make test: install what is missing, build and run every test.
BUILD_DIR ?= build
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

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

bench: build
	for b in $(BUILD_DIR)/*_bench; do $$b; done

clean:
	rm -rf $(BUILD_DIR)
