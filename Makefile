# make test: install what is missing, build and run every test (x86_64, sanitizers, armv7 under qemu).
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
BUILDS := build/x86_64 build/sanitize build/armhf

.PHONY: all deps test test-x86_64 test-sanitize test-armhf bench demo clean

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
	cd build/armhf && ctest -j $(JOBS) --output-on-failure --no-tests=error

test: deps
	$(MAKE) test-x86_64
	$(MAKE) test-sanitize
	$(MAKE) test-armhf

bench: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS)
	for b in build/x86_64/bench/bench_*; do $$b; done

# An update run of a sample patch in the appliance sandbox, watched live (root).
demo: build/x86_64/build.ninja
	cmake --build build/x86_64 -j $(JOBS) --target updater_demo
	build/x86_64/testing/appliance/updater_demo

clean:
	rm -rf build
