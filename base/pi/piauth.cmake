# Console authorization: passwords through PAM.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::PAM)
  pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)
endif()

target_sources(krbase PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/piauth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/piauth_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/piauth_pam.cpp)
target_link_libraries(krbase PRIVATE PkgConfig::PAM)

# AddressSanitizer wraps crypt_r and looks the real one up at process
# start; pam_unix brings libcrypt in only when PAM loads it, and would then
# call a null function. Loading libcrypt with the library avoids that.
if(KR_SANITIZE)
  find_library(KR_CRYPT_LIBRARY crypt)
  if(KR_CRYPT_LIBRARY)
    target_link_libraries(krbase PRIVATE "-Wl,--push-state,--no-as-needed" ${KR_CRYPT_LIBRARY} "-Wl,--pop-state")
  endif()
endif()

# Alone: its own test environment.
kr_add_test(piauth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/piauth_test.cpp LIBS krbase ALONE)
