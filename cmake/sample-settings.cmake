# Says, before anything is configured, which of a team's settings a build
# that reads them would still take from the contest's sample, as the build
# itself decides (CMakeLists.txt, client/CMakeLists.txt). Run as a script:
#   cmake -DROOT=REPOSITORY -P cmake/sample-settings.cmake
# Prints "settings:FILE" (empty when no settings file is found) and
# "sample:NAMES", the settings still the sample's (QK_POLICY for the strategy).
if(DEFINED ENV{QK_TEAM_SETTINGS} AND NOT "$ENV{QK_TEAM_SETTINGS}" STREQUAL "")
  set(settings "$ENV{QK_TEAM_SETTINGS}")
else()
  set(settings "${ROOT}/team.cmake")
endif()
if(EXISTS "${settings}")
  include("${settings}")
else()
  set(settings "")
endif()
set(sample "")
foreach(pair QK_TEAM_NAME=Tarnwickbolden QK_HERO_NAME_1=Hero1 QK_HERO_NAME_2=Hero2 QK_HERO_NAME_3=Hero3
        QK_USER_NAME=User)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 text)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "${text}")
    list(APPEND sample ${name})
  endif()
endforeach()
if(NOT DEFINED QK_POLICY)
  list(APPEND sample QK_POLICY)
else()
  get_filename_component(folder "${settings}" DIRECTORY)
  get_filename_component(chosen "${QK_POLICY}" REALPATH BASE_DIR "${folder}")
  get_filename_component(sample_policy "${ROOT}/client/decision_policy.cpp" REALPATH)
  if(chosen STREQUAL sample_policy)
    list(APPEND sample QK_POLICY)
  endif()
endif()
list(JOIN sample " " sample)
message("settings:${settings}")
message("sample:${sample}")
