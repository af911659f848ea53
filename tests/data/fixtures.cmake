# The queue tool's tests run the tool itself.
add_dependencies(test_${_n} postrix-queue)
