# cardsrv developer commands. `make run` and `make test` work on a fresh Debian 12 machine:
# both install what is missing first (scripts/bootstrap.sh).

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GENERATE = cmake -S . -G Ninja -DCARDSRV_WERROR=ON $(CMAKE_FLAGS)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all build run test test-normal test-asan test-tsan fuzz bench bootstrap clean check

all: build

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/bin/cardsrv

# clang-format (nothing is changed) over src/ tests/ bench/ fuzz/ and clang-tidy with .clang-tidy
# over src/; fails on the first finding.
check: bootstrap
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	bash scripts/check.sh build $(JOBS)

# The whole suite in a normal build, then under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the concurrency tests under ThreadSanitizer. Fails as soon as one run fails.
test: test-normal test-asan test-tsan

test-normal: build
	cd build && $(CTEST)

test-asan: bootstrap
	@$(GENERATE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCARDSRV_SANITIZE=address -DCARDSRV_GUI=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-tsan: bootstrap
	@$(GENERATE) -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCARDSRV_SANITIZE=thread -DCARDSRV_GUI=OFF >/dev/null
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
	@$(GENERATE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDSRV_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS)
	./build/bin/bench_xml
	./build/bin/bench_rpc
	@if [ -x build/bin/bench_qt_append ]; then QT_QPA_PLATFORM=offscreen ./build/bin/bench_qt_append; fi
	@for script in bench/*_vs_*.sh; do echo "== $$script"; bash "$$script" || exit 1; done

clean:
	rm -rf build build-asan build-tsan
