# tarn_add_resources(<target> <file.rc> [INCLUDES dir...])
#   Compiles a resource script at build time into the module's resource image
#   (FindResource, LoadString, dialogs, menus, accelerators, images). A
#   malformed script stops the build with "file(line): error: ...". The
#   compiler is the window layer's (Platform/Mfc/tools/rc.py), and the module
#   links the window layer, which reads the image. Included once, by the
#   root CMakeLists, for every folder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARN_RC_TOOL ${CMAKE_CURRENT_LIST_DIR}/../Platform/Mfc/tools/rc.py CACHE INTERNAL "resource compiler")
set(TARN_RC_STUB ${CMAKE_CURRENT_LIST_DIR}/resources_stub.c.in CACHE INTERNAL "resource image stub")

function(tarn_add_resources target rc)
  cmake_parse_arguments(R "" "" "INCLUDES" ${ARGN})
  get_filename_component(rc_abs ${rc} ABSOLUTE)
  get_filename_component(base ${rc} NAME_WE)
  string(MAKE_C_IDENTIFIER "${target}_${base}" TARN_RES_SYMBOL)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${TARN_RES_SYMBOL}.res)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${TARN_RES_SYMBOL}_res.c)
  set(inc_args)
  foreach(d IN LISTS R_INCLUDES)
    get_filename_component(d_abs ${d} ABSOLUTE)
    list(APPEND inc_args -I ${d_abs})
  endforeach()
  add_custom_command(OUTPUT ${res}
    COMMAND Python3::Interpreter ${TARN_RC_TOOL} ${rc_abs} ${res} ${inc_args} --depfile ${res}.d
    DEPENDS ${rc_abs} ${TARN_RC_TOOL}
    DEPFILE ${res}.d
    COMMENT "Compiling resources ${rc}"
    VERBATIM)
  set(TARN_RES_FILE ${res})
  configure_file(${TARN_RC_STUB} ${stub} @ONLY)
  set_source_files_properties(${stub} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${stub} ${res})
  target_link_libraries(${target} PRIVATE Mfc)
endfunction()
