# cardsrv developer commands. `make run` and `make test` work on a fresh Debian 12 machine:
# both install what is missing first (scripts/bootstrap.sh).

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings stop `make test` (and so CI) only; a user's build and run go on with them.
# CMAKE_FLAGS come last, so they can override either.
GENERATE = cmake -S . -G Ninja
STRICT = -DCARDSRV_WERROR=ON
LENIENT = -DCARDSRV_WERROR=OFF
CTEST = ctest --output-on-failure -j $(JOBS)
# `make run PORT=9000` writes build/server-9000.xml and starts the server with it.
PORT ?=
PREFIX ?= /usr/local

.PHONY: all build programs run install package screenshot console-picture test test-normal test-asan test-tsan fuzz bench \
	bootstrap clean check

all: build

bootstrap:
	@bash scripts/bootstrap.sh

# Everything: programs, tests, fuzz-corpus replays.
build: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LENIENT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# The three programs, their two libraries and the compressed man pages; nothing else.
programs: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LENIENT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target programs

run: programs
ifeq ($(PORT),)
	./build/bin/cardsrv
else
	@printf '<?xml version="1.0"?>\n<config>\n\t<httpPort>%s</httpPort>\n</config>\n' '$(PORT)' \
	  > build/server-$(PORT).xml
	./build/bin/cardsrv confFileName=build/server-$(PORT).xml
endif

# Installs below PREFIX (default /usr/local); see packaging/CMakeLists.txt for the layout.
install: programs
	cmake --install build --prefix $(PREFIX)

# The Debian package build/cardsrv_VERSION_ARCH.deb.
package: programs
	cd build && cpack -G DEB

# docs/cardsrv-gui.png: the Qt window after start-up and one served call, drawn by the window
# test under Qt's offscreen platform (no display needed).
screenshot: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LENIENT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target host_gui_tests
	./build/bin/host_gui_tests --gtest_filter=GuiTest.LayoutStartUpLinesAndAServedCall
	mkdir -p docs && cp build/cardsrv-gui.png docs/cardsrv-gui.png

# docs/console.png: the integrator's console after a few calls, the detail of a card-8002 call
# open, drawn by headless Chromium (installed by the bootstrap).
console-picture: programs
	bash scripts/console_picture.sh build

# clang-format (nothing is changed) over src/ tests/ bench/ fuzz/ and clang-tidy with .clang-tidy
# over src/; fails on the first finding. CI runs it before `make test`.
check: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	bash scripts/check.sh build $(JOBS)

# The whole suite in a normal build, then under AddressSanitizer + UndefinedBehaviorSanitizer
# (the Qt window's tests too, on Qt's offscreen platform), then the concurrency tests under
# ThreadSanitizer. Fails as soon as one run fails.
test: test-normal test-asan test-tsan

test-normal: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(STRICT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)
	cd build && $(CTEST)

test-asan: bootstrap
	@$(GENERATE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCARDSRV_SANITIZE=address -DCARDSRV_GUI=ON $(STRICT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  QT_QPA_PLATFORM=offscreen $(CTEST)

test-tsan: bootstrap
	@$(GENERATE) -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCARDSRV_SANITIZE=thread -DCARDSRV_GUI=OFF $(STRICT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -L concurrency --no-tests=ignore

# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan, in build-fuzz/) and runs each
# for SECONDS seconds; fails when one of them finds a crash or a broken property. The warning
# set is held to -Werror by the g++ builds; clang's own extra warnings do not stop fuzzing.
SECONDS ?= 60
fuzz: bootstrap
	@CC=clang CXX=clang++ cmake -S . -G Ninja -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDSRV_WERROR=OFF -DCARDSRV_FUZZ=ON -DCARDSRV_GUI=OFF -DCARDSRV_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(SECONDS)

# Every benchmark, each side by side with its peer; each ends in "target NAME: VALUE (goal ...)
# ok|short" lines. Peers (pugixml, coreutils, ncompress, nginx, wrk) are installed when missing.
bench: bootstrap
	@command -v valgrind >/dev/null && dpkg -s libpugixml-dev libbenchmark-dev >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    libpugixml-dev libbenchmark-dev valgrind >/dev/null)
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDSRV_BENCH=ON $(LENIENT) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)
	./build/bin/bench_xml
	./build/bin/bench_rpc
	@if [ -x build/bin/bench_qt_append ]; then QT_QPA_PLATFORM=offscreen ./build/bin/bench_qt_append; fi
	@for script in bench/*_vs_*.sh; do echo "== $$script"; bash "$$script" || exit 1; done

clean:
	rm -rf build build-asan build-tsan
