# The two commands of the README: `make run` and `make test`. Both install what is missing first:
# `make run` only what building and running the application needs, `make test` the test
# toolchain too.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-run configure build run test bench clean fuzz check-asan check-tsan

setup:
	bash scripts/setup test

setup-run:
	bash scripts/setup run

# The test suites and benchmarks are switched on again whenever a target needs them, so a build
# folder first made by `make run` serves `make test` without building anything twice.
configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVELLUMARK_BUILD_TESTS=ON -DVELLUMARK_BUILD_BENCH=ON \
	  $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The application alone: no test suite, benchmark or fuzzing harness is configured or built.
run: setup-run
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVELLUMARK_BUILD_TESTS=OFF -DVELLUMARK_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vellumark
	./$(BUILD_DIR)/src/vellumark

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every side-by-side benchmark of bench/, with the ratios and peak memory in one table.
bench: build
	BUILD_DIR=$(BUILD_DIR) bash bench/run_all.sh

# Every reader under libFuzzer (clang, AddressSanitizer and UBSan) for FUZZ_SECONDS each, FUZZ_JOBS
# side by side; fails on a crash, a leak, an input over 10 s or one over 2 GB. FUZZ_HARNESSES
# picks some (e.g. "html pdf"). Crashing inputs are left in $(FUZZ_DIR)/fuzz-artifacts/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell echo $$(( $(JOBS) > 1 ? $(JOBS) / 2 : 1 )))
FUZZ_HARNESSES ?=
fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLUMARK_FUZZ=ON -DVELLUMARK_ASAN=ON -DVELLUMARK_WERROR=OFF -DVELLUMARK_BUILD_TESTS=OFF \
	  -DVELLUMARK_BUILD_BENCH=OFF -DVELLUMARK_BUILD_SHELL=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_harnesses
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_HARNESSES)

# The C++ test suites built with AddressSanitizer and UBSan (undefined behaviour stops the test).
# ASAN_SUITES limits the run to some test programs (e.g. "utils convert"); the default is the
# whole ctest run but for the interface's own tests.
ASAN_DIR ?= build-asan
ASAN_SUITES ?=
SANITIZER_ENV = TZ=UTC LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
check-asan: setup
	cmake -S . -B $(ASAN_DIR) -G Ninja -DVELLUMARK_ASAN=ON -DVELLUMARK_BUILD_BENCH=OFF \
	  -DVELLUMARK_BUILD_SHELL=OFF
ifeq ($(ASAN_SUITES),)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800 -E '^ui\.'
else
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(foreach s,$(ASAN_SUITES),vellumark_$(s)_tests)
	set -e; for s in $(ASAN_SUITES); do $(SANITIZER_ENV) ./$(ASAN_DIR)/tests/vellumark_$${s}_tests; done
endif

# The C++ test suites built with ThreadSanitizer in a folder of their own: the whole ctest run
# but for the interface's own tests, or TSAN_SUITES (e.g. "store pack"). Races inside the
# distribution's uninstrumented libraries are suppressed (tests/support/tsan.supp); tests whose
# memory budgets need the ordinary allocator skip themselves, as under AddressSanitizer. The
# suites that read stored tokens run in a keyring session of their own, as ctest runs them.
# TSAN_SUITES run JOBS side by side, as ctest runs tests: under ThreadSanitizer a suite spends
# most of its time waiting (on its workers, children and fake servers), not computing.
TSAN_DIR ?= build-tsan
TSAN_KEYRING_SUITES = google microsoft build_cloud build_mail pack_rebuild accounts secure_storage
TSAN_SUITES ?=
# The selection soak makes random changes for a fixed minute: it runs after the others, alone, so
# that it gets as many changes done as in a run of one suite after another.
TSAN_ALONE_SUITES = pack_rebuild
# "NAME COMMAND" for each suite of $(1), as tests/support/side_by_side.sh reads them.
tsan_suite_lines = for s in $(1); do \
	  case " $(TSAN_KEYRING_SUITES) " in *" $$s "*) wrap=tests/support/with_keyring.sh ;; *) wrap= ;; esac; \
	  echo "$$s $(TSAN_ENV) $$wrap ./$(TSAN_DIR)/tests/vellumark_$${s}_tests"; done
TSAN_ENV = TZ=UTC LC_ALL=C.UTF-8 \
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/tsan.supp
check-tsan: setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DVELLUMARK_TSAN=ON -DVELLUMARK_BUILD_BENCH=OFF \
	  -DVELLUMARK_BUILD_SHELL=OFF
ifeq ($(TSAN_SUITES),)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800 -E '^ui\.'
else
	cmake --build $(TSAN_DIR) -j $(JOBS) --target vellumark_invoke \
	  $(foreach s,$(TSAN_SUITES),vellumark_$(s)_tests)
	set -e; \
	  $(call tsan_suite_lines,$(filter-out $(TSAN_ALONE_SUITES),$(TSAN_SUITES))) | \
	  bash tests/support/side_by_side.sh $(JOBS) $(TSAN_DIR)/suite-logs; \
	  $(call tsan_suite_lines,$(filter $(TSAN_ALONE_SUITES),$(TSAN_SUITES))) | \
	  bash tests/support/side_by_side.sh 1 $(TSAN_DIR)/suite-logs-alone
endif

clean:
	rm -rf $(BUILD_DIR)
