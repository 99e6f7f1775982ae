# Everything a person types: make build | test | run | bench.
# SANITIZE=1 (ASan+UBSan) or SANITIZE=thread builds into a separate folder.
SANITIZE ?=
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-san-$(SANITIZE)
endif

# Under ASan+UBSan the tests fail on any leak or undefined behaviour; the
# suppression file names only allocations that live for the whole process by
# design or sit inside a library's own caches.
ifneq ($(filter address 1,$(SANITIZE)),)
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1
endif
ifeq ($(SANITIZE),thread)
SAN_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp:second_deadlock_stack=1
endif

.PHONY: deps build test unit-test api-test run bench clean format

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKVL_SANITIZE=$(SANITIZE)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build
	cd $(BUILD_DIR) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

api-test: build
	scripts/api-test $(BUILD_DIR)

test: deps
	$(MAKE) unit-test api-test

# The server alone (with the vector store library it loads): the tests build under make test.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target korvanel -j $(JOBS)
	$(BUILD_DIR)/bin/korvanel conf/server.properties

bench:
	@scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)
	scripts/bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-san-* build-bench
