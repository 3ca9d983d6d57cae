-- The reminders now name their sending number themselves. Before the company mapping
-- goes, give a reminder configuration without a number the one number it implies:
-- the single active number mapped to its company, else the only active number, else ''.
UPDATE settings
SET value = json_set(value, '$.profile_id', COALESCE(
  (SELECT CASE WHEN COUNT(DISTINCT m.profile_id) = 1 THEN MIN(m.profile_id) END
   FROM company_map m
   JOIN profiles p ON p.id = m.profile_id AND p.archived = 0
   WHERE trim(COALESCE(json_extract(settings.value, '$.company'), '')) <> ''
     AND (lower(trim(m.company_name)) = lower(trim(json_extract(settings.value, '$.company')))
          OR m.company_guid IN (
            SELECT c.guid FROM companies c
            WHERE lower(trim(c.name)) = lower(trim(json_extract(settings.value, '$.company')))))),
  (SELECT CASE WHEN COUNT(*) = 1 THEN MIN(id) END FROM profiles WHERE archived = 0),
  ''))
WHERE key = 'reminders_config'
  AND json_valid(value)
  AND json_type(value) = 'object'
  AND COALESCE(json_extract(value, '$.profile_id'), '') = '';

DROP TABLE company_map;
DROP TABLE companies;
