# corvimbel_proto(<folder> [DEPS <other proto targets>...])
# Compiles every .proto file of corvimbel/proto/<folder> with protoc into the static
# library corvimbel_proto_<folder>. Files import each other by "<folder>/<File>.proto",
# and code includes the generated header as "<folder>/<File>.pb.h".
function(corvimbel_proto folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(proto_root ${PROJECT_SOURCE_DIR}/corvimbel/proto)
  set(gen_root ${PROJECT_BINARY_DIR}/gen/corvimbel/proto)
  file(GLOB protos CONFIGURE_DEPENDS ${proto_root}/${folder}/*.proto)
  set(srcs "")
  foreach(p ${protos})
    get_filename_component(stem ${p} NAME_WE)
    set(cc ${gen_root}/${folder}/${stem}.pb.cc)
    set(h ${gen_root}/${folder}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}
      COMMAND ${PROTOC} -I ${proto_root} --cpp_out=${gen_root} ${p}
      DEPENDS ${p} ${PROTOC}
      COMMENT "protoc ${folder}/${stem}.proto")
    list(APPEND srcs ${cc})
  endforeach()
  set(target corvimbel_proto_${folder})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} SYSTEM PUBLIC ${gen_root})
  target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUF ${ARG_DEPS})
  # Generated code is large; keep it cheap to build.
  target_compile_options(${target} PRIVATE -w -g0 -fno-sanitize=all)
endfunction()
