# QuillBarrow: the two everyday commands are `make run` and `make test`; both set up a fresh Debian 12
# machine first (scripts/bootstrap is idempotent).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
QB_WERROR ?= OFF
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all bootstrap configure build run test bench soak install package clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQB_WERROR=$(QB_WERROR) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: bootstrap configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the application. A development build (no API URL setting) talks to the development server on
# localhost:8080, which is started here when nothing listens there yet.
run: build
	@scripts/run-app $(BUILD_DIR)

# Every test layer (native, page, end-to-end) inside a private X server, session bus and sound server; then the
# tests that use the sound server (audio and end-to-end) once more on PipeWire.
test: build
	scripts/test-env ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 900
	QB_SOUND_SERVER=pipewire scripts/test-env ctest --test-dir $(BUILD_DIR) -L 'audio|e2e' --output-on-failure -j $(JOBS) --timeout 900

bench: build
	scripts/test-env bench/run $(BUILD_DIR)

# A long run of the real application (not part of `make test`): a sound a second with the remote polled, the
# native process's memory and open files sampled. SOAK_MINUTES=3 make soak for a short one. A passing run's
# figures are kept in bench/soak.md, which `make bench` adds to its report.
SOAK_MINUTES ?= 30
soak: build
	QB_APP=$(abspath $(BUILD_DIR))/quillbarrow scripts/test-env node tests/e2e/soak.mjs --minutes $(SOAK_MINUTES) > bench/soak.md.new
	{ echo "- run: $$(date -u +%Y-%m-%dT%H:%M:%SZ), commit $$(git rev-parse --short HEAD 2>/dev/null || echo unknown), $$(nproc) cores"; echo; cat bench/soak.md.new; } > bench/soak.md
	rm -f bench/soak.md.new
	cat bench/soak.md

# Installs the executable, its desktop entry, icons and metainfo under $(PREFIX) (staged under $(DESTDIR) when
# set). A release build: BUILD_DIR=build-release CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DQB_TEST_BUILD=OFF
# -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF -DQB_API_URL=https://..." (see README.md).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package (quillbarrow_<version>_<arch>.deb in $(BUILD_DIR)), its dependencies from dpkg-shlibdeps.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) web/dist
