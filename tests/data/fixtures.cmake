# The queue tool's tests run the tool itself, some of them in a deployed program folder.
add_dependencies(test_${_n} postrix-queue postrix)
