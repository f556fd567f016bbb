# Builds PE/COFF EFI images with clang and lld-link, next to the host build.
#
#   add_efi_image(<name> ARCH x64|ia32 SUBSYSTEM driver|application ENTRY <symbol>
#                 SOURCES <files...>)
#
# produces ${CMAKE_BINARY_DIR}/efi/<arch>/<name>.efi and a target efi_<name>_<arch>.
# The link fails on any undefined symbol or linker warning, and the image is
# rejected unless its PE header is what firmware loads: right machine and
# subsystem, no import table, relocations kept and, for drivers, present
# (scripts/check_efi_image.py).

find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(EFI_COMMON_FLAGS
    -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -nostdinc++ -fno-threadsafe-statics
    -fno-stack-protector -mno-stack-arg-probe -fno-builtin-printf -fshort-wchar -mno-red-zone -mno-sse -mno-mmx
    -mno-80387 -O2 -Wall -Wextra -Werror -Wno-unused-parameter -Wno-unused-command-line-argument
    -Wno-missing-field-initializers -DFLASH_EFI_TARGET=1)

function(add_efi_image name)
  cmake_parse_arguments(E "" "ARCH;SUBSYSTEM;ENTRY" "SOURCES" ${ARGN})
  if(E_ARCH STREQUAL "x64")
    set(triple x86_64-unknown-windows)
    set(machine x64)
  elseif(E_ARCH STREQUAL "ia32")
    set(triple i686-unknown-windows)
    set(machine x86)
  else()
    message(FATAL_ERROR "add_efi_image: unknown ARCH ${E_ARCH}")
  endif()
  # A driver's protocol tables hold absolute addresses, so it cannot load
  # without relocation data.
  if(E_SUBSYSTEM STREQUAL "driver")
    set(subsystem efi_boot_service_driver)
    set(relocations --require-relocations)
  else()
    set(subsystem efi_application)
    set(relocations)
  endif()
  set(outdir ${CMAKE_BINARY_DIR}/efi/${E_ARCH})
  set(objdir ${CMAKE_BINARY_DIR}/efi/obj/${name}_${E_ARCH})
  set(objects)
  foreach(src IN LISTS E_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANGXX} --target=${triple} ${EFI_COMMON_FLAGS} -I${PROJECT_SOURCE_DIR}
              -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI ${E_ARCH} ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${outdir}/${name}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${EFI_LLD_LINK} /nologo /wx /machine:${machine} /subsystem:${subsystem} /entry:${E_ENTRY}
            /nodefaultlib /dll /implib:${objdir}/${name}.lib /safeseh:no /opt:ref /debug:none
            /out:${image} ${objects}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_efi_image.py
            --arch ${E_ARCH} --subsystem ${E_SUBSYSTEM} ${relocations} --remove-on-failure ${image}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/scripts/check_efi_image.py
    COMMENT "EFI link ${E_ARCH}/${name}.efi"
    VERBATIM)
  add_custom_target(efi_${name}_${E_ARCH} ALL DEPENDS ${image})
endfunction()
