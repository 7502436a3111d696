# A team's settings, read by every build: ./scripts/play.sh, ./scripts/test.sh
# and ./scripts/ship.sh alike. Copy this file to team.cmake at the top of the
# repository (git ignores it), or keep it anywhere and name it in the
# environment variable QK_TEAM_SETTINGS. Each text is 1 to 19 UTF-16 units.
#
# The passcode is not set here, since a team may share this file: give it
# in the environment variable QK_PASSCODE when you build.

# The strategy's source file; a relative path stands beside this file.
set(QK_POLICY "strategy.cpp")
set(QK_TEAM_NAME "Our Team")
set(QK_HERO_NAME_1 "Ann")
set(QK_HERO_NAME_2 "Bo")
set(QK_HERO_NAME_3 "Cy")
set(QK_USER_NAME "ann")
