-- A session database as version-2 code left it: the tables that the v3 to v16
-- scripts expect to find.
CREATE TABLE corvimbel_version (version INTEGER);
INSERT INTO corvimbel_version VALUES (2);
CREATE TABLE corvimbel_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE corvimbel_identity_keys (
	our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_pre_keys (
	jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_sessions (
	our_jid TEXT, their_id TEXT, session bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_sender_keys (
	our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_app_state_sync_keys (
	jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_app_state_version (
	jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_app_state_mutation_macs (
	jid TEXT, name TEXT, version BIGINT, index_mac bytea CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES corvimbel_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_contacts (
	our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE corvimbel_chat_settings (
	our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
	pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES corvimbel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO corvimbel_device (jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id,
	signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig)
VALUES ('123.0:4@s.whatsapp.net', 7, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), x'01', x'02',
	zeroblob(64), zeroblob(32), zeroblob(64));
INSERT INTO corvimbel_sessions VALUES ('123.0:4@s.whatsapp.net', '555:0', x'7b7d');
