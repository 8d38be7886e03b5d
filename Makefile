# The front door: each target installs what it needs, configures and builds.
#   make demo   the product with its demo data on http://127.0.0.1:8080
#   make test   the whole test suite (sanitizer build), as CI runs it
#   make bench  the benchmarks (release build, with the test modules they load)
# Each needs no more than the base system, git and make: the packages come
# from deps/debian-packages.txt, by group.
.PHONY: all demo test bench release clean

JOBS ?= $(shell nproc)

all: release

release:
	scripts/install-deps.sh build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test:
	scripts/install-deps.sh build test demo
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

demo: release
	scripts/demo.sh

bench:
	scripts/install-deps.sh build test bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/run-all.sh

clean:
	rm -rf build
