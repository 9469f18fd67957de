# Include roots. Each library's root is a directory of the build tree holding links to its
# own public headers alone, so that an include line reaches the headers of the targets its
# target links and no others; the spelling of include lines does not change.

# Gives `target` the root build/include/<target>, in which "<path>" reaches <base>/<path>
# of the source tree for each `path` given: a header, or a directory of them.
function(leaseq_public_headers target base)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    cmake_path(GET path PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${base}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# A module of src/ whose headers are all public: "<module>/x.h" reaches src/<module>/x.h.
function(leaseq_module_headers target module)
  leaseq_public_headers(${target} src ${module})
endfunction()
