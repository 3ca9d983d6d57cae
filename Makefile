# Velqor: make deps | build | test | fuzz | run | bench | windows | dist
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := -G Ninja
# Looked up when a tree is configured, after `deps` may have installed ccache, so that
# the first build on a new machine fills the cache too.
LAUNCHER   = $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
DEBUG_DIR := build/debug
REL_DIR   := build/release
TSAN_DIR  := build/tsan
# The packages whose threads share state: their tests run once more under ThreadSanitizer
# (the client library's, and the service's queue workers, API server and the routes on
# its worker threads, session manager, safety, support-log watcher, drop folder, updater
# and reminders).
TSAN_TESTS := velqor_base_test corvimbel_client_test corvimbel_store_test corvimbel_sqlstore_test corvimbel_socket_test \
  velqor_queue_test velqor_api_test velqor_wa_corv_test velqor_safety_test velqor_supportlog_test velqor_drop_test \
  velqor_updater_test velqor_reminders_test velqor_send_test velqor_numbers_test velqor_settings_test \
  velqor_wa_endpoints_test velqor_campaign_endpoints_test
VAR       := $(CURDIR)/var
# The compiler cache serves every clone alike: paths below the clone are hashed as
# relative ones and the working folder is left out (with it, a clone elsewhere would
# miss every object; only the debuggers' compile folder of a reused object differs).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# The Windows program, cross-built with MinGW-w64 against the libraries
# scripts/build-win-deps builds (WIN_PREFIX=<prefix> uses a prefix at hand instead).
WIN_DIR   := build/windows
WIN_PREFIX ?=
# The update publisher's public key (Base64) built into the Windows program; a release
# sets it (`make dist UPDATE_KEY=...`); empty: the program cannot update itself.
UPDATE_KEY ?=
# The release of the Windows program, built only by `make dist`.
DIST_DIR  := build/windows-release
VERSION   := $(shell sed -n 's/^project.velqor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

.PHONY: deps run-deps build test fuzz run run-fake run-fakewa fakewa-scan bench clean windows windows-test dist lint format

WEBUI_E2E := internal/webui/e2e
# Signal's own client library, the second remote device of the decryption tests.
SIGNALPEER_NODE := testing/signalpeer/node

deps:
	@scripts/install-deps
	@if [ ! -d $(WEBUI_E2E)/node_modules ]; then cd $(WEBUI_E2E) && npm ci --no-audit --no-fund --loglevel=error; fi
	@if [ ! -d $(SIGNALPEER_NODE)/node_modules ]; then cd $(SIGNALPEER_NODE) && npm ci --no-audit --no-fund --loglevel=error; fi

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S . -B $(DEBUG_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELQOR_SANITIZE=ON

# The folders the ThreadSanitizer tree reads: the suites above and what they link.
TSAN_ONLY := base corvimbel internal/platform internal/store internal/sqlitedsn internal/normalize \
  internal/templates internal/tally internal/campaign internal/support internal/wa internal/safety internal/queue \
  internal/api internal/send internal/numbers internal/settings internal/supportlog internal/drop internal/updater \
  internal/reminders \
  testing/fakewa testing/signalpeer testing/appstate testing/nodeproc testing/clienttest testing/sockettest \
  testing/testenv testing/fakeproxy testing/fakehttp testing/fakeupdate testing/faketally testing/fakesupport \
  testing/apitest
empty :=
space := $(empty) $(empty)
# The folder list is cached in the tree: a change to it here configures the tree anew.
$(TSAN_DIR)/build.ninja: Makefile | deps
	cmake -S . -B $(TSAN_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELQOR_TSAN=ON \
	  "-DVELQOR_ONLY=$(subst $(space),;,$(strip $(TSAN_ONLY)))"
	touch $@

# Building and running the service needs only the build's packages, not the tests' tools
# (Wine, MinGW-w64, clang, Chromium).
run-deps:
	@scripts/install-deps build

$(REL_DIR)/build.ninja: | run-deps
	cmake -S . -B $(REL_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release

# What `make test` builds, one tree each (scripts/build-cost times them).
.PHONY: debug-build tsan-build
debug-build: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

tsan-build: $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)

test: debug-build
	$(MAKE) --no-print-directory debug-run
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory windows-test

# The suites of a built tree, without building it (scripts/stress-test runs them so).
# CTEST_ARGS=... narrows a run (-R name).
CTEST_ARGS ?=
.PHONY: tsan debug-run tsan-run stress-test
debug-run:
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE wine $(CTEST_ARGS)

tsan: tsan-build
	$(MAKE) --no-print-directory tsan-run

tsan-run:
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -E '_NOT_BUILT' $(CTEST_ARGS)

# The Linux suites of both trees, niced, with every core kept busy beside them, three
# runs in a row (STRESS_RUNS, STRESS_TREES="debug tsan"; see scripts/stress-test).
stress-test: debug-build tsan-build
	scripts/stress-test

# Every fuzz program for FUZZ_SECONDS each (FUZZ_PARALLEL at a time), then the long
# crash loop of the real service.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
CRASH_ROUNDS ?= 100
fuzz: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target all fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/fuzz $(DEBUG_DIR)
	VELQOR_CRASH_ROUNDS=$(CRASH_ROUNDS) $(DEBUG_DIR)/testing/e2e/velqor_e2e_test --gtest_filter='*CrashLoop*'

# The prefix of the Windows libraries, built when missing.
WIN_LIBS = prefix="$(WIN_PREFIX)"; \
	if [ -z "$$prefix" ]; then out=$$(scripts/build-win-deps) || exit 1; prefix=$$(printf '%s\n' "$$out" | tail -n 1); fi

# The tree the Wine suites test: the suites and a quickly built velqor.exe.
windows: deps
	@$(WIN_LIBS); \
	cmake -S . -B $(WIN_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELQOR_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DVELQOR_WIN_PREFIX="$$prefix" \
	  -DVELQOR_UPDATE_KEY="$(UPDATE_KEY)" >/dev/null
	cmake --build $(WIN_DIR) -j $(JOBS)

# The package a user takes: an optimised, stripped velqor.exe and its README in
# dist/velqor-<version>-windows-x64.zip, its debug information beside it, then the packed
# program's help, version, setup and uninstall under Wine.
dist: deps
	@$(WIN_LIBS); \
	cmake -S . -B $(DIST_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVELQOR_WINDOWS_RELEASE=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DVELQOR_WIN_PREFIX="$$prefix" \
	  -DVELQOR_UPDATE_KEY="$(UPDATE_KEY)" >/dev/null
	cmake --build $(DIST_DIR) -j $(JOBS) --target velqor_dist
	scripts/dist-smoke dist/velqor-$(VERSION)-windows-x64.zip $(VERSION)

# The Windows test suites under Wine (after the Linux ones in `make test`).
windows-test: windows
	scripts/windows-test $(WIN_DIR) $(JOBS) $(DEBUG_DIR)

# The rules a tool checks, not part of `make test`: clang-tidy with .clang-tidy and
# clang's thread-safety analysis over every source (scripts/lint; LINT_FILES=... for
# a few files or folders), LINT_JOBS at a time.
LINT_JOBS ?= 6
LINT_FILES ?=
lint:
	@scripts/install-deps lint
	scripts/lint $(LINT_JOBS) $(LINT_FILES)

# The tree in its style (.clang-format); the generated Unicode table keeps its own.
FORMAT_SOURCES = git ls-files -z '*.cpp' '*.h' ':!:base/unicode_table.cpp'
format:
	@scripts/install-deps lint
	$(FORMAT_SOURCES) | xargs -0 clang-format-16 -i --style=file

build: run-deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS) --target velqor

# The service against the fake WhatsApp network on this machine (no phone needed):
# link a number on the dashboard, then `make fakewa-scan` lets the simulated phone
# scan its QR code. The network keeps its accounts in var/fakewa, so a restart keeps
# the number linked. A fake TallyPrime gateway, support server and update server run
# beside it for the Reminders, Support and Updates pages.
run: build
	cmake --build $(REL_DIR) -j $(JOBS) --target velqor-fakewa velqor-fakepeers
	scripts/run-fakewa $(REL_DIR) $(VAR)/fakewa

run-fakewa: run

fakewa-scan:
	VELQOR_REGISTRY_ROOT=$(VAR)/fakewa/registry $(REL_DIR)/velqor-fakewa scan -state $(VAR)/fakewa

# The service with the fake transport: nothing is sent, no number can be linked, and
# the dashboard says so on every page.
# The service replaces the recipe's shell (exec): Ctrl+C kills no shell under make, the
# service stops in order, and make reports no "Interrupt".
run-fake: build
	@mkdir -p $(VAR)/data $(VAR)/registry $(VAR)/drop
	exec env VELQOR_REGISTRY_ROOT=$(VAR)/registry $(REL_DIR)/velqor service -fake -data $(VAR)/data -drop $(VAR)/drop -registry "HKCU\\Software\\Velqor"

bench: run-deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)
	@for b in $$(find $(REL_DIR) -type f -name '*_bench' -perm -u+x -not -path '*/CMakeFiles/*' | sort); do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
