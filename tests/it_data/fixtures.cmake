# These tests need the PostgreSQL server of the test fixture, and run the queue tool.
list(APPEND _props FIXTURES_REQUIRED postgres)
add_dependencies(test_${_n} postrix-queue)
