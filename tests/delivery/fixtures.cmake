# The program and the queue tool run as processes here (also in the sanitizer build).
add_dependencies(test_${_n} postrix postrix-queue)
