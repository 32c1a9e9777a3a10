# Build helpers shared by every component.
#
#   tarn_module(<target> [VERSION a.b.c.d] [DESCRIPTION "..."] [FILENAME "Name.dll"])
#       Applies the project's warnings and sanitizer flags and embeds the module's
#       version record (read back through the version-info calls). A shared
#       library is bound as a DLL is: its own calls reach its own definitions
#       (symbolic function binding), and its C names carry a version node named
#       after the module, so a module that links it reaches those names in it
#       and in no other library that happens to export the same names.
#   tarn_add_test(<name> LABEL <subsystem> SOURCES ... [LINK ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...]
#                 [REAL_STACK | SERIAL] [ALONE <regex>])
#       A GoogleTest executable registered with ctest through gtest_discover_tests;
#       ENVIRONMENT is set for each of its tests. Each test runs in its own
#       process with its own scratch folder, registry store and scope of named
#       objects under <build>/test-scratch (see Testing/src/test_main.cpp).
#       REAL_STACK: the tests run a card's real stack (label realtime besides
#       their own) and run side by side; SERIAL: the same, each test alone.
#       ALONE: the tests whose names match the regex run alone (RUN_SERIAL);
#       say why beside the registration.
#   tarn_own_registry(<test>...)
#       For tests added with add_test: each gets its own registry store,
#       <build>/test-registry/<test>, emptied before each ctest run.
#   tarn_tests_except(<target> <label>...)
#       After every component: a custom target building the programs of every
#       test that carries none of those labels (tarn_tests_asan).
#   tarn_add_benchmark(<name> SOURCES ... [LINK ...])
#       A Google Benchmark executable; built by CI (target tarn_benchmarks),
#       run on demand.
#   tarn_add_fuzzer(<name> SOURCES ... [LINK ...] [CORPUS dir] [LABEL l] [RUNS n])
#       An in-memory fuzz entry point (LLVMFuzzerTestOneInput). Built against
#       libFuzzer when TARN_FUZZ is on (a ctest that replays the corpus and runs
#       TARN_FUZZ_RUNS, or n, new inputs from a fixed seed, for at most
#       TARN_FUZZ_SECONDS if that is set); otherwise against a replay
#       driver that runs the corpus and a bounded number of mutated inputs.
#   tarn_path_definitions(<target> NAME="path" ...)
#       Paths of this checkout or build (test data, programs beside the tests,
#       $<TARGET_FILE:...> allowed) for the target's code, each NAME usable as
#       a C string as a -DNAME="path" would be, but not in a string literal's
#       concatenation (build such strings at run time). The paths go into one
#       generated source per target; the sources that use them see only a
#       generated header of names, so a clone in another folder compiles them
#       as cache hits.

set(TARN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

set(TARN_SAN_FLAGS "")
if(TARN_SANITIZE STREQUAL "thread")
  set(TARN_SAN_FLAGS -fsanitize=thread)
elseif(TARN_SANITIZE STREQUAL "address")
  set(TARN_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TARN_SANITIZE)
  message(FATAL_ERROR "TARN_SANITIZE must be thread, address or empty")
endif()
# The fuzz build: every module carries libFuzzer's coverage and runs under
# AddressSanitizer and UndefinedBehaviorSanitizer, so the fuzzer sees (and
# trips over) the parsers themselves, not only the entry points.
if(TARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(TARN_SANITIZE)
    message(FATAL_ERROR "TARN_FUZZ carries its own sanitizers; leave TARN_SANITIZE empty")
  endif()
  set(TARN_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
endif()
if(TARN_SAN_FLAGS)
  add_compile_options(${TARN_SAN_FLAGS})
  add_link_options(${TARN_SAN_FLAGS})
  # These builds find faults; they are not timed and rarely see a debugger.
  # Light optimisation and line tables only (every frame of a report still
  # names its file and line) build them markedly faster than -O2 -g.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    add_compile_options(-O1 -g1)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)

set(TARN_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_record.c.in)
set(TARN_FUZZ_TEST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/RunFuzzer.cmake)

# UNLOADS: a host loads and frees the module at will, and it must really go
# when freed, its statics' destructors running and what it holds let go. GCC
# gives the inline statics of headers and the statics of library templates
# "unique" symbols, which keep a module in the process for its life; such a
# module is built without them (static libraries built into it need the same).
function(tarn_module target)
  cmake_parse_arguments(M "UNLOADS" "VERSION;DESCRIPTION;FILENAME;PRODUCT" "" ${ARGN})
  if(NOT M_VERSION)
    set(M_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT M_DESCRIPTION)
    set(M_DESCRIPTION ${target})
  endif()
  if(NOT M_PRODUCT)
    set(M_PRODUCT "Tarnfell")
  endif()
  if(NOT M_FILENAME)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      set(M_FILENAME "${target}.exe")
    else()
      set(M_FILENAME "${target}.dll")
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${TARN_WARNINGS})
  if(M_UNLOADS)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  endif()
  string(REPLACE "." ";" parts "${M_VERSION}")
  list(APPEND parts 0 0 0 0)
  list(GET parts 0 TARN_V0)
  list(GET parts 1 TARN_V1)
  list(GET parts 2 TARN_V2)
  list(GET parts 3 TARN_V3)
  string(MAKE_C_IDENTIFIER "${target}" TARN_MODULE_SYMBOL)
  set(TARN_MODULE_NAME ${target})
  set(TARN_MODULE_DESCRIPTION "${M_DESCRIPTION}")
  set(TARN_MODULE_PRODUCT "${M_PRODUCT}")
  set(TARN_MODULE_FILENAME "${M_FILENAME}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.c)
  configure_file(${TARN_VERSION_TEMPLATE} ${out} @ONLY)
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_sources(${target} PRIVATE ${out})
  endif()
  if(kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
    tarn_bind_like_a_dll(${target} ${TARN_MODULE_SYMBOL})
  endif()
endfunction()

# C names (everything not mangled as C++) go into the version node
# TARN_<module>; C++ names keep the base version, so that one-per-process
# objects of inline code stay shared between modules.
set(TARN_BINDING_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/module_binding.map.in)

function(tarn_bind_like_a_dll target symbol)
  set(TARN_MODULE_VERSION_NODE "TARN_${symbol}")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}_binding.map)
  configure_file(${TARN_BINDING_TEMPLATE} ${map} @ONLY)
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions" "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

function(tarn_add_test name)
  # REAL_STACK: the suite's tests run a card's real stack (the kernel layer,
  # a family's driver, the bench's simulated card); they carry the label
  # realtime besides their own. Each test process has its own registry store,
  # scratch folder and scope of named objects, and a stack on the layer's
  # virtual or paced clock keeps its timing on a busy machine, so they run
  # side by side. SERIAL: the same, but each test runs alone (the suite shares
  # something between processes, or keeps the host's real clock, and keeps
  # its timing only on an idle machine). ALONE <regex>: the tests whose names
  # match run alone, the program's others side by side.
  cmake_parse_arguments(T "SERIAL;REAL_STACK" "LABEL;TIMEOUT;ALONE" "SOURCES;LINK;INCLUDES;ENVIRONMENT" ${ARGN})
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gmock TarnTestMain TarnLsanSuppressions)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  set(labels ${T_LABEL})
  if(T_SERIAL OR T_REAL_STACK)
    list(APPEND labels realtime)
  endif()
  tarn_label_target(${name} ${labels})
  set(environment "")
  if(T_ENVIRONMENT)
    set(environment ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # The scratch folder goes in as a modification, so that it stands beside
  # the test's own ENVIRONMENT (a list would not pass through discovery whole).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${environment}
      ENVIRONMENT_MODIFICATION "TARN_TEST_SCRATCH=set:${CMAKE_BINARY_DIR}/test-scratch"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # A program that was not built (a build of some labels' programs only)
  # stands in ctest as one test, <name>_NOT_BUILT, which fails; it carries the
  # program's labels, so that a run that leaves those labels out leaves it out
  # too, and a run of them fails on it. A second label would not pass through
  # discovery whole: ctest sets the labels once the discovered tests are in
  # (their names in <name>_TESTS; a label on a test that is not there is
  # ignored). The tests that run alone are marked there too, by name.
  set(relabel ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${relabel} "set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${labels}\")\n")
  if(T_SERIAL OR T_REAL_STACK OR T_ALONE)
    file(APPEND ${relabel} "foreach(t IN LISTS ${name}_TESTS)\n")
    if(T_SERIAL OR T_REAL_STACK)
      file(APPEND ${relabel} "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n")
    endif()
    if(T_SERIAL)
      file(APPEND ${relabel} "  set_tests_properties(\"\${t}\" PROPERTIES RUN_SERIAL TRUE)\n")
    elseif(T_ALONE)
      file(APPEND ${relabel} "  if(t MATCHES [=[${T_ALONE}]=])\n"
        "    set_tests_properties(\"\${t}\" PROPERTIES RUN_SERIAL TRUE)\n"
        "  endif()\n")
    endif()
    file(APPEND ${relabel} "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relabel})
endfunction()

# tarn_unity_build(), once every component is in: each target's C++
# sources compiled TARN_UNITY at a time, each group as one translation unit
# that includes them, so the headers they share (the platform layer's, the
# standard library's, the test framework's) are read once a group instead of
# once a file. A source stays on its own when it has options of its own
# (COMPILE_OPTIONS and the like, or SKIP_UNITY_BUILD_INCLUSION), is named in
# TARN_UNITY_ALONE (cmake/UnityAlone.cmake) or is made by the build. The
# group files include their sources by paths relative to themselves, so a
# clone in another folder compiles them as cache hits.
function(tarn_unity_build)
  if(NOT TARN_UNITY GREATER 1)
    return()
  endif()
  tarn_unity_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} TYPE)
    # Not a static library: a program takes from it only the members it
    # needs, and a group would bring in its neighbours' definitions too
    # (where the program has its own, twice).
    if(kind MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      tarn_unity_sources(${target})
    endif()
  endforeach()
endfunction()

function(tarn_unity_targets dir var)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarn_unity_targets("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

function(tarn_unity_sources target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept "")
  set(grouped "")
  foreach(src IN LISTS sources)
    set(alone FALSE)
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      set(alone TRUE)
    else()
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${source_dir}")
      file(RELATIVE_PATH from_top "${PROJECT_SOURCE_DIR}" "${path}")
      string(FIND "${path}/" "${PROJECT_BINARY_DIR}/" in_build)
      if(from_top IN_LIST TARN_UNITY_ALONE OR in_build EQUAL 0)
        set(alone TRUE)
      endif()
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
          GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY)
        get_source_file_property(value "${path}" DIRECTORY "${source_dir}" ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept "${src}")
    else()
      list(APPEND grouped "${path}")
    endif()
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${binary_dir}/${target}_unity)
  set(group 0)
  set(content "")
  set(in_group 0)
  list(APPEND grouped "")  # flushes the last group
  foreach(path IN LISTS grouped)
    if(path)
      file(RELATIVE_PATH relative ${dir} "${path}")
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR in_group "${in_group} + 1")
    endif()
    if(in_group GREATER 0 AND (in_group EQUAL TARN_UNITY OR NOT path))
      file(CONFIGURE OUTPUT ${dir}/group${group}.cpp CONTENT "${content}" @ONLY)
      list(APPEND kept ${dir}/group${group}.cpp)
      math(EXPR group "${group} + 1")
      set(content "")
      set(in_group 0)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# `tarn_tests_<label>` builds the programs of a label's tests and what they
# load, no more (a sanitizer run over some labels builds only those).
function(tarn_label_target target)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET tarn_tests_${label})
      add_custom_target(tarn_tests_${label})
    endif()
    add_dependencies(tarn_tests_${label} ${target})
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY TARN_TEST_LABELS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARN_LABELLED_TARGETS ${target})
endfunction()

# tarn_tests_except(<target> <label>...), once every component is in: the
# custom target builds the programs of the tests that carry none of those
# labels, and what they load, no more (the ASan stage's `ctest -LE` runs).
function(tarn_tests_except target)
  add_custom_target(${target})
  get_property(programs GLOBAL PROPERTY TARN_LABELLED_TARGETS)
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    get_target_property(labels ${program} TARN_TEST_LABELS)
    set(left_out FALSE)
    foreach(label IN LISTS ARGN)
      if(label IN_LIST labels)
        set(left_out TRUE)
      endif()
    endforeach()
    if(NOT left_out)
      add_dependencies(${target} ${program})
    endif()
  endforeach()
endfunction()

# A store of the test's own, whatever TARNFELL_REGISTRY the shell that runs
# ctest names (tests running side by side never share one), and an empty one
# at each ctest run: a setup test clears it first.
function(tarn_own_registry)
  foreach(test IN LISTS ARGN)
    set(store ${CMAKE_BINARY_DIR}/test-registry/${test})
    get_test_property(${test} LABELS labels)
    add_test(NAME ${test}_fresh_registry COMMAND ${CMAKE_COMMAND} -E rm -rf ${store})
    set_tests_properties(${test}_fresh_registry PROPERTIES FIXTURES_SETUP ${test}_registry)
    if(labels)
      set_tests_properties(${test}_fresh_registry PROPERTIES LABELS "${labels}")
    endif()
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TARNFELL_REGISTRY=${store}")
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${test}_registry)
  endforeach()
endfunction()

function(tarn_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LINK;INCLUDES" ${ARGN})
  if(NOT TARN_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main)
  if(NOT TARGET tarn_benchmarks)
    add_custom_target(tarn_benchmarks)
  endif()
  add_dependencies(tarn_benchmarks ${name})
  if(B_INCLUDES)
    target_include_directories(${name} PRIVATE ${B_INCLUDES})
  endif()
endfunction()

function(tarn_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;LABEL;RUNS" "SOURCES;LINK;INCLUDES" ${ARGN})
  if(NOT F_LABEL)
    set(F_LABEL fuzz)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${F_LINK})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  if(TARN_FUZZ)
    # `tarn_fuzzers` builds every fuzz target and what it loads, no more.
    if(NOT TARGET tarn_fuzzers)
      add_custom_target(tarn_fuzzers)
    endif()
    add_dependencies(tarn_fuzzers ${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # In CI: replay the corpus, then a fixed number of new inputs from a fixed
    # seed (the corpus folder is only read; new inputs are not kept).
    if(NOT F_RUNS)
      set(F_RUNS ${TARN_FUZZ_RUNS})
    endif()
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}>
      -DCORPUS=${F_CORPUS} -DRUNS=${F_RUNS} -DSECONDS=${TARN_FUZZ_SECONDS} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}_run
      -P ${TARN_FUZZ_TEST_SCRIPT})
    # Its own registry store, emptied by the script at each run.
    set_tests_properties(${name} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 600
      ENVIRONMENT "TARNFELL_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/${name}_run/registry")
    tarn_label_target(${name} ${F_LABEL} fuzz)
  else()
    target_link_libraries(${name} PRIVATE TarnFuzzReplay)
    if(TARN_BUILD_TESTS)
      set(args)
      if(F_CORPUS)
        set(args ${F_CORPUS})
      endif()
      set(runs 2000)
      if(F_RUNS AND F_RUNS LESS runs)
        set(runs ${F_RUNS})
      endif()
      # Time-boxed: the corpus, then new inputs for at most a minute (a
      # sanitizer build on a busy machine runs far fewer than `runs`).
      add_test(NAME ${name} COMMAND ${name} --runs=${runs} --seconds=60 ${args})
      set_tests_properties(${name} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 120)
      tarn_label_target(${name} ${F_LABEL} fuzz)
      tarn_own_registry(${name})
    endif()
  endif()
endfunction()

# The header every source of the target includes first names each path as an
# array defined in the one generated source; only that source holds the
# paths. A second call for the same target adds a second pair.
function(tarn_path_definitions target)
  get_target_property(calls ${target} TARN_PATH_DEFINITION_CALLS)
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(TARGET ${target} PROPERTY TARN_PATH_DEFINITION_CALLS ${calls})
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths${calls})
  set(header "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n")
  set(source "")
  set(defines "")
  foreach(definition IN LISTS ARGN)
    if(NOT definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "tarn_path_definitions(${target}): '${definition}' is not NAME=\"path\"")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(value "${CMAKE_MATCH_2}")
    if(value MATCHES "^\"(.*)\"$")
      set(value "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND header "extern const char tarn_path_${name}[];\n")
    string(APPEND defines "#define ${name} tarn_path_${name}\n")
    string(APPEND source "const char tarn_path_${name}[] = \"${value}\";\n")
  endforeach()
  string(APPEND header "#ifdef __cplusplus\n}\n#endif\n${defines}")
  # Written only when their content changes, so a reconfigure rebuilds nothing.
  file(GENERATE OUTPUT ${stem}.h CONTENT "${header}")
  file(GENERATE OUTPUT ${stem}.c CONTENT "${source}")
  target_sources(${target} PRIVATE ${stem}.c)
  set_source_files_properties(${stem}.c PROPERTIES LANGUAGE C)
  target_compile_options(${target} PRIVATE "SHELL:-include \"${stem}.h\"")
endfunction()
