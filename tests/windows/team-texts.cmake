# A team's settings with texts beyond ASCII, as a team would write them: the
# shipped program must register exactly these UTF-16 units. Quote and
# backslash test the literals the build makes; the owl takes two units.
set(QK_TEAM_NAME "夜猫子 \"Ω\\")
set(QK_HERO_NAME_1 "Zoë")
set(QK_HERO_NAME_2 "🦉 Eule")
set(QK_HERO_NAME_3 "Ærøskøbing")
set(QK_USER_NAME "ünter")
