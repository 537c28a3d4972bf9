# make test: install what is missing, build and run every test (x86_64, sanitizers, armv7 under qemu).
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
BUILDS := build/x86_64 build/sanitize build/armhf

.PHONY: all deps test test-x86_64 test-sanitize test-armhf test-armv7-system test-power-cut bench demo clean

all: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS)

deps:
	scripts/install-deps.sh

build/x86_64/build.ninja:
	cmake -S . -B build/x86_64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build/sanitize/build.ninja:
	cmake -S . -B build/sanitize $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON -DVEXO_BENCH=OFF

build/armhf/build.ninja:
	cmake -S . -B build/armhf $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DVEXO_BENCH=OFF

test-x86_64: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS)
	cd build/x86_64 && ctest -j $(JOBS) --output-on-failure --no-tests=error

test-sanitize: build/sanitize/build.ninja
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest -j $(JOBS) --output-on-failure --no-tests=error

test-armhf: build/armhf/build.ninja
	cmake --build build/armhf -j $(JOBS)
	cd build/armhf && ctest -j $(JOBS) --output-on-failure --no-tests=error --output-junit armhf-junit.xml

# The armv7 tests that qemu-user cannot run, and the real-flash tier, inside an armv7 kernel
# under qemu-system-arm (after test-armhf, whose results say which tests those are).
test-armv7-system: build/armhf/build.ninja
	cmake --build build/armhf -j $(JOBS)
	[ -f build/armhf/armhf-junit.xml ] || $(MAKE) test-armhf
	testing/armv7-system/run.sh build/armhf build/armv7-system

# The system tier's setup (kernel and packages fetched, NOR modules built) needs none of the
# builds: it runs beside the first three tiers, its output kept until it is needed.
test: deps
	mkdir -p build/armv7-system
	testing/armv7-system/setup.sh build/armv7-system >build/armv7-system/setup.log 2>&1 & setup=$$!; \
	$(MAKE) test-x86_64 && $(MAKE) test-sanitize && $(MAKE) test-armhf; tiers=$$?; \
	wait $$setup || { cat build/armv7-system/setup.log >&2; exit 1; }; \
	[ $$tiers -eq 0 ] || exit $$tiers; \
	$(MAKE) test-armv7-system

# The whole-run power-cut sweep: every stop point of every layout (ctest runs a sample of it).
# One process per layout, JOBS at a time; each layout's verdicts in build/x86_64/power-cut/.
POWER_CUT_SWEEP := build/x86_64/updater/updater_power_cut_sweep_test
test-power-cut: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS) --target updater_power_cut_sweep_test
	rm -rf build/x86_64/power-cut && mkdir -p build/x86_64/power-cut
	$(POWER_CUT_SWEEP) --gtest_list_tests | sed -n 's/^  \([^ ]*\).*/\1/p' | \
	  xargs -P $(JOBS) -I{} sh -c 'log=build/x86_64/power-cut/$$(basename {}).log; \
	    VEXO_POWER_CUT_SWEEP=all $(POWER_CUT_SWEEP) --gtest_filter="*.{}" >$$log 2>&1; rc=$$?; \
	    grep -h "stop points cut" $$log; exit $$rc'

bench: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS)
	for b in build/x86_64/bench/bench_*; do $$b; done

# An update run of a sample patch in the appliance sandbox, watched live (root).
# DEMO picks the patch: flash (the default) or noflash; any other value is refused.
DEMOS := flash noflash
ifneq ($(filter demo,$(MAKECMDGOALS)),)
ifneq ($(filter-out $(DEMOS),$(DEMO))$(word 2,$(DEMO)),)
$(error DEMO=$(DEMO) is not a demo; there are DEMO=flash (the default) and DEMO=noflash)
endif
endif
demo: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS) --target updater_demo
	build/x86_64/testing/appliance/updater_demo $(if $(filter noflash,$(DEMO)),--noflash,)

clean:
	rm -rf build
