# QuillBarrow: the two everyday commands are `make run` and `make test`; both set up a fresh Debian 12
# machine first (scripts/bootstrap is idempotent): `make run`, `make build`, `make install` and `make package`
# install what building and running need, `make test`, `make bench` and `make soak` also the test tools.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Empty: the folder keeps its own value (off in a new folder); ON or OFF: applied.
QB_WERROR ?=
# Applied to the build folder whenever they differ from the ones it was last configured with; empty: the folder
# keeps its configuration (see scripts/configure).
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all bootstrap configure build run test bench soak install package clean
# Each target's steps run in order (set-up, configuration, build); the build itself runs $(JOBS) jobs.
.NOTPARALLEL:

all: build

# What the tests, the benchmarks and the long run need beside the build: the test tools (scripts/bootstrap
# --test) and a build folder with the tests and benchmarks.
test bench soak: SETUP := --test
test bench soak: NEEDS := -DQB_BUILD_TESTS=ON -DQB_BUILD_BENCH=ON

bootstrap:
	@scripts/bootstrap $(SETUP)

configure:
	@scripts/configure $(BUILD_DIR) $(NEEDS) -- $(if $(QB_WERROR),-DQB_WERROR=$(QB_WERROR)) $(CMAKE_FLAGS)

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
	rm -rf $(BUILD_DIR)
