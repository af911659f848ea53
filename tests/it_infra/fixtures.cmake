list(APPEND _fixtures postfix postgres)
