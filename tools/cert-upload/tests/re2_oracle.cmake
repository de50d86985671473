# RE2 runs the token pattern as the oracle of the token search's tests (the
# unit tests and the fuzz target); the tool itself does not need it.
if(NOT TARGET cert_upload_re2_oracle)
  find_library(CERT_UPLOAD_RE2_ORACLE_LIBRARY NAMES libre2.a REQUIRED)
  find_path(CERT_UPLOAD_RE2_ORACLE_INCLUDE_DIR re2/re2.h REQUIRED)
  add_library(cert_upload_re2_oracle INTERFACE)
  target_link_libraries(cert_upload_re2_oracle INTERFACE ${CERT_UPLOAD_RE2_ORACLE_LIBRARY})
  target_include_directories(cert_upload_re2_oracle SYSTEM INTERFACE
                             ${CERT_UPLOAD_RE2_ORACLE_INCLUDE_DIR})
endif()
