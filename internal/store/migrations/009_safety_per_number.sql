-- Per-number safety settings; the former per-number daily limit becomes its daily cap.
CREATE TABLE safety_number_settings (
  profile_id TEXT PRIMARY KEY REFERENCES profiles(id),
  settings   TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT INTO safety_number_settings (profile_id, settings, updated_at)
  SELECT id, json_object('daily_cap', daily_limit), updated_at
  FROM profiles
  WHERE daily_limit IS NOT NULL;
