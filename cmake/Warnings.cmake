add_compile_options(-Wall -Wextra)
if(ZELFS_WERROR)
  add_compile_options(-Werror)
endif()
