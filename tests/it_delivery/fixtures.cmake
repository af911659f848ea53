# The program and the queue tool run as processes against Postfix and PostgreSQL.
list(APPEND _fixtures postfix postgres)
add_dependencies(test_${_n} postrix postrix-queue)
