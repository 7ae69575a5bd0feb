# Build and test entry points. `make test` is what CI runs.
BUILD ?= build
# As many compile jobs as the machine has cores, memory allowing (see
# scripts/build-jobs); JOBS=N on the command line or in the environment wins.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell scripts/build-jobs)
endif
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build run test test-asan test-tsan check-threads fuzz-build fuzz fuzz-ci \
	clean

all: build

deps:
	@scripts/bootstrap

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS); fi

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The chat runs in the directory make was started from: with `make -C DIR`
# CURDIR and the recipe's own $$PWD are DIR, while the PWD that make inherited
# (the make variable $(PWD)) is still the caller's. DOVRIN_RUN_CWD wins;
# ARGS go to scripts/run (e.g. ARGS=--new for a new session).
# The chat is what a person wants to see: no recipe lines, and the build's
# output only when there is something to build.
RUN_CWD := $(or $(DOVRIN_RUN_CWD),$(if $(wildcard $(PWD)/.),$(PWD)),$(CURDIR))
run: configure
	@if ! cmake --build $(BUILD) -- -n 2>/dev/null | grep -q '^ninja: no work to do'; then \
	  cmake --build $(BUILD) -j$(JOBS) -- --quiet; fi
	@DOVRIN_RUN_CWD="$(RUN_CWD)" scripts/run $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# Address + undefined-behaviour sanitizers over every test. The sanitizer
# trees, the thread-safety tree and the fuzzing tree compile each target's
# sources in unity batches (DOVRIN_UNITY, see CMakeLists.txt): far less
# compiling, the same checks. The plain tree (`make build`, `make test`)
# compiles file by file and so still catches a missing #include.
test-asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DDOVRIN_SANITIZE=address,undefined -DDOVRIN_WERROR=ON \
	  -DDOVRIN_BENCH=OFF -DDOVRIN_UNITY=ON"

# Thread sanitizer over the concurrency tests (only their executables are built).
TSAN_TARGETS = dovrin-code support_test pluginbus_test pluginsdk_test process_test fault_test \
	bridge_api_test attachmentmeta_test bridge_models_test bridge_sessions_test \
	bridge_views_test cli_test devhost_test dovrin-devhost dovrin-code-cli
test-tsan: deps
	@if [ ! -f build-tsan/build.ninja ]; then \
	  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_SANITIZE=thread \
	    -DDOVRIN_BENCH=OFF -DDOVRIN_UNITY=ON; fi
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j$(JOBS) --timeout 600 -L concurrency

# Clang's thread-safety analysis over the programs and their libraries: every
# lock annotation (support/thread_annotations.h) is checked, and a violation
# fails the build. Installs clang when it is missing.
check-threads: deps
	scripts/bootstrap clang
	@if [ ! -f build-clang/build.ninja ]; then \
	  CXX=clang++ CC=clang cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="-O0 -g0 -Werror=thread-safety" -DDOVRIN_TESTS=OFF -DDOVRIN_BENCH=OFF \
	    -DDOVRIN_UNITY=ON; fi
	cmake --build build-clang -j$(JOBS)

# libFuzzer targets (clang, address + undefined-behaviour sanitizers) in their
# own tree; installs clang and libFuzzer when they are missing. `make fuzz`
# runs each target FUZZ_SECONDS on a working copy of its seed corpus, which
# keeps what earlier runs found. `make fuzz-ci` (run by CI) runs each target
# FUZZ_CI_SECONDS on the committed seeds alone, keeping nothing it finds but a
# crash. Crashes land in $(FUZZ_BUILD) as <target>-crash-*.
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 15
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS = fuzz_frames fuzz_lines fuzz_records fuzz_api_replies fuzz_project_context
fuzz-build: deps
	scripts/bootstrap clang libclang-rt-14-dev
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then \
	  CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DDOVRIN_FUZZ=ON -DDOVRIN_UNITY=ON; fi
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && cp fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ && \
	  echo "== $$t: $(FUZZ_SECONDS)s" && \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t || exit 1; \
	done

# New inputs go to a scratch folder (the first corpus given), the committed
# seeds are only read.
fuzz-ci: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/ci-corpus/$$t && mkdir -p $(FUZZ_BUILD)/ci-corpus/$$t && \
	  echo "== $$t: $(FUZZ_CI_SECONDS)s" && \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_CI_SECONDS) -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/ci-corpus/$$t fuzz/corpus/$$t \
	    || { echo "$$t failed: see $(FUZZ_BUILD)/$$t-crash-* (replay: $(FUZZ_BUILD)/fuzz/$$t FILE)" >&2; \
	         exit 1; }; \
	done

clean:
	rm -rf build build-asan build-tsan build-clang
