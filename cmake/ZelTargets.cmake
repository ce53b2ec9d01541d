# Helpers that turn a folder of sources into a target, so that adding a file
# never needs an edit here.

set(ZEL_ALL_LIBRARIES "" CACHE INTERNAL "")

function(zel_collect_sources out)
  cmake_parse_arguments(A "" "" "DIRS;RECURSE;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cc ${PROJECT_SOURCE_DIR}/${d}/*.S)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d ${A_RECURSE})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cc ${PROJECT_SOURCE_DIR}/${d}/*.S)
    list(APPEND srcs ${s})
  endforeach()
  foreach(e ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/${e})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zel_library(name DIRS d... RECURSE d... EXCLUDE f... LIBS l...)
# A folder with no sources yet gives no target; dependants skip it.
function(zel_library name)
  cmake_parse_arguments(A "" "" "DIRS;RECURSE;EXCLUDE;LIBS" ${ARGN})
  zel_collect_sources(srcs DIRS ${A_DIRS} RECURSE ${A_RECURSE} EXCLUDE ${A_EXCLUDE})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(l ${A_LIBS})
    if(TARGET ${l} OR NOT l MATCHES "^(keltan_|zelfs_)")
      target_link_libraries(${name} PUBLIC ${l})
    endif()
  endforeach()
  set(ZEL_ALL_LIBRARIES ${ZEL_ALL_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Links a binary with the given libraries of the project (static, so only
# what is used ends up in it); the group lets the libraries refer to each other.
function(zel_link_group target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE
    "-Wl,--start-group" ${ARGN} "-Wl,--end-group"
    Threads::Threads OpenSSL::SSL OpenSSL::Crypto yaml-cpp gflags PkgConfig::FUSE3
    PkgConfig::AIO rt farmhash ${CMAKE_DL_LIBS})
endfunction()

# Links a binary with every library of the project.
function(zel_link_all target)
  zel_link_group(${target} ${ZEL_ALL_LIBRARIES})
endfunction()

# Links a binary with the runtime's libraries only, so that building the
# runtime's tests does not build the program.
function(zel_link_runtime target)
  set(libs)
  foreach(l ${ZEL_ALL_LIBRARIES})
    if(l MATCHES "^keltan_")
      list(APPEND libs ${l})
    endif()
  endforeach()
  zel_link_group(${target} ${libs})
endfunction()
