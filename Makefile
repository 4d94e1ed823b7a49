# The two commands a new machine needs: `make run` and `make test`.
# Each target installs the package groups it needs (scripts/install-deps) and
# says which parts of the tree it builds.
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings are errors only where asked (CI: `make test WERROR=ON`), so that a
# newer compiler's new warning does not stop a user's build.
WERROR ?= OFF
# `make test BENCH=ON` also compiles the benchmarks (CI does, so that they
# keep building); unset, the build folder keeps what it had.
BENCH ?=

CONFIGURE = cmake -S . -G Ninja -DCORVANE_WERROR=$(WERROR)
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

# Unit tests under sanitizers, each set of them in a build folder of its own
# (build-NAME); another set is one more line here (`NAME: SANITIZE = ...`)
# and its NAME in SANITIZED.
SANITIZED = asan tsan
asan: SANITIZE = address,undefined
tsan: SANITIZE = thread

.PHONY: program build run test unit e2e bench fuzz clean $(SANITIZED)

# The program alone: the executable and the OpenPGP tool.
program:
	@bash scripts/install-deps runtime
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: program
	./$(BUILD)/bin/corvane

# The program and the unit tests. Configuring again is cheap and picks up
# folders added since the last run.
build:
	@bash scripts/install-deps runtime test
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=ON $(if $(BENCH),-DCORVANE_BENCH=$(BENCH)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	$(CTEST) --test-dir $(BUILD)

e2e: build
	bash scripts/run-e2e $(BUILD)

test: unit e2e

# Unit tests under sanitizers: `make asan` under AddressSanitizer and
# UndefinedBehaviorSanitizer, `make tsan` under ThreadSanitizer.
$(SANITIZED):
	@bash scripts/install-deps runtime test
	$(CONFIGURE) -B build-$@ -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=$(SANITIZE) -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF >/dev/null
	cmake --build build-$@ -j $(JOBS)
	$(CTEST) --test-dir build-$@

# The benchmarks build beside the unit tests and run the real program
# against the test peers (Dovecot, GnuPG), so they need the test group too.
bench:
	@bash scripts/install-deps runtime test bench
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/run-bench $(BUILD)

# The fuzz targets (clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) on a copy of their corpus (the mail corpus; the
# OpenPGP messages and keys for the tool's packet reading), FUZZ_SECONDS each;
# not part of CI. A finding stops the run and leaves crash-* in $(FUZZ_BUILD).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz:
	@bash scripts/install-deps runtime fuzz
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus && cp tests/corpus/mail/*.eml $(FUZZ_BUILD)/corpus/
	cd $(FUZZ_BUILD) && ./message_parser_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -timeout=60 -rss_limit_mb=1024 -print_final_stats=1 corpus
	mkdir -p $(FUZZ_BUILD)/openpgp-corpus && cp tests/corpus/openpgp/*.bin $(FUZZ_BUILD)/openpgp-corpus/
	cd $(FUZZ_BUILD) && ./netpgp_packets_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -timeout=60 -rss_limit_mb=1024 -print_final_stats=1 openpgp-corpus

clean:
	rm -rf $(BUILD) $(addprefix build-,$(SANITIZED)) $(FUZZ_BUILD)
