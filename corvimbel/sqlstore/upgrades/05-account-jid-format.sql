-- v5: Update account JID format
UPDATE corvimbel_device SET jid=REPLACE(jid, '.0', '');
