# The two everyday commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# CI builds in a fresh clone elsewhere; relative paths let ccache hit across checkouts.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR := 1

RELEASE := build
SANITIZE := build-san
FUZZ := build-fuzz
TSAN := build-tsan
FUZZ_SECONDS ?= 60
LISTEN ?= 127.0.0.1:8080

.PHONY: all deps release sanitize run test tsan tsan-build tsan-test bench fuzz fuzz-build check \
	format clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE) $(GEN) -DCMAKE_BUILD_TYPE=Release -DPELKAR_TESTS=OFF -DPELKAR_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)

run: release
	./$(RELEASE)/pelkar server -demo -listen $(LISTEN)

# Line tables only (-g1): a sanitizer's report still names every function, file and line, and
# the build needs a third less disk than with full debug information. The library code stays
# at -O1: without optimisation a file compiles in less than half the time, but the program
# runs so much slower that the tests of timed links (session worker, browser pages) lose
# their margins on a busy machine.
sanitize: deps
	cmake -S . -B $(SANITIZE) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPELKAR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(SANITIZE) -j $(JOBS)

# Most tests spend most of their time waiting for a peer, a browser or a child process (on two
# cores the suite keeps the processors less than half busy), so twice as many run at once as
# there are jobs.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

test: sanitize
	cd $(SANITIZE) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(TEST_JOBS) --output-on-failure

# The thread checker's build holds only the tests of the parts that run threads of their own
# (PELKAR_TSAN_TESTS in CMakeLists.txt); where a test starts the executable, it starts the
# sanitizer build's. A test stops at the checker's first report; the suppressions are for
# outside libraries only.
tsan: sanitize tsan-build
	@$(MAKE) --no-print-directory tsan-test

tsan-build: deps
	cmake -S . -B $(TSAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPELKAR_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPELKAR_TEST_BIN=$(CURDIR)/$(SANITIZE)/pelkar
	cmake --build $(TSAN) -j $(JOBS) --target tsan_tests

tsan-test:
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	  suppressions=$(CURDIR)/.ci/tsan.supp" ctest -j $(TEST_JOBS) -LE browser \
	  --output-on-failure

# The checks CI makes before the tests: no folder includes one above it, every C++ file as
# clang-format writes it.
check: deps
	.ci/check-layers
	.ci/check-format

format: deps
	git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.cpp' | \
	  xargs clang-format -i

bench: release
	@for b in $(RELEASE)/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Every fuzz target for FUZZ_SECONDS, JOBS of them side by side (scripts/fuzz-all).
fuzz: fuzz-build
	scripts/fuzz-all $(FUZZ) $(FUZZ_SECONDS) $(JOBS)

fuzz-build: deps
	cmake -S . -B $(FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPELKAR_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(FUZZ) -j $(JOBS)

clean:
	rm -rf $(RELEASE) $(SANITIZE) $(FUZZ) $(TSAN)
