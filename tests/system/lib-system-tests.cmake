# Support-library start-up behaviour: debug message sites switched on from
# the command line. Included from system-tests.cmake (korva_system_test is
# defined there).

# "dyndbg=" with a query: the start-up's blacklist message is a debug site.
korva_system_test(dyndbg.boot_query
  --append "earlyprintk=serial loglevel=8 initcall_blacklist=init_ts_kmp dyndbg=\"func initcall_blacklisted +p\""
  --expect "initcall init_ts_kmp blacklisted$")

# "<module>.dyndbg" without a value means "+p" for that module's sites; the
# old "ddebug_query=" still works, with its deprecation warning.
korva_system_test(dyndbg.module_and_ddebug_query
  --append "earlyprintk=serial loglevel=8 initcall_blacklist=init_ts_kmp initcall.dyndbg ddebug_query=\"module no_such_module +p\""
  --expect "dynamic_debug:dynamic_debug_init: ddebug_query param name is deprecated, change it to dyndbg$"
  --expect "dynamic_debug:dynamic_debug_init: 0 changes by ddebug_query$"
  --expect "initcall init_ts_kmp blacklisted$")

# Sites stay off unless switched on; a malformed query is reported.
korva_system_test(dyndbg.off_by_default
  --append "earlyprintk=serial loglevel=8 initcall_blacklist=init_ts_kmp dyndbg=\"func initcall_blacklisted +q\""
  --expect "dynamic_debug:ddebug_parse_flags: unknown flag 'q' in \"q\"$"
  --forbid "blacklisted$")
