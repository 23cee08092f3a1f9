# The password cipher takes Blowfish from nettle.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NETTLE)
  pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
endif()

target_sources(krbase PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gsecipher.cpp)
target_link_libraries(krbase PRIVATE PkgConfig::NETTLE)

kr_add_test(cipher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gsecipher_test.cpp LIBS krbase PkgConfig::NETTLE)
