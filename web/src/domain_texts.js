// Fixed texts that sealed formats and derived ids put in front of their inputs. Every device of a
// vault must use the same bytes, so these never change: a changed text makes every existing
// envelope, proof and conflict-copy id unreadable or different on the devices that kept the old
// one. Each is ASCII, names its purpose and version, and none is a prefix of another.

/** Associated data of a note body envelope: this text, then the note id. */
export const NOTE_BODY_DOMAIN = 'tarnwick.note-body.v1:';

/** Associated data of an image attachment envelope: this text, then the lower-case image id. */
export const ATTACHMENT_DOMAIN = 'tarnwick.image-attachment.v1:';

/** Associated data of a sealed purge proof: this text, then the note id. */
export const PURGE_PROOF_DOMAIN = 'tarnwick.purge-proof.v1:';

/** Hashed before the note id and operation ids of a conflict-copy id. */
export const CONFLICT_COPY_DOMAIN = 'tarnwick.conflict-copy.v1:';

/** Paired with a note's normal-form text to give an unsent local change its stand-in operation id. */
export const SNAPSHOT_MARKER = 'tarnwick.local-snapshot.v1';

/** HKDF info of a relay file's key (salt: the transfer id); 26 bytes. */
export const RELAY_KEY_LABEL = 'tarnwick.relay-file-key.v1';

/** Associated data of every sealed relay part: this text, ":", the relay shape and the part tag; 22 bytes. */
export const RELAY_PART_DOMAIN = 'tarnwick.relay-part.v1';

/** The part tag of a relay file's sealed metadata (a chunk's tag is its index); eight letters. */
export const RELAY_METADATA_PART = 'metadata';
