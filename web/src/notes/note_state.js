// How a note record reads: in the trash, or purged. One rule for the whole interface, the same
// as the store's (a deletedAt of 0 counts as not deleted).

/** @param {{deletedAt?: number | null}} note */
export function isDeleted(note) {
  return note.deletedAt != null && note.deletedAt !== 0;
}

/** @param {{purgedAt?: number | null}} note */
export function isPurged(note) {
  return note.purgedAt != null;
}
