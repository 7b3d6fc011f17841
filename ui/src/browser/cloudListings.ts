// Cloud folder listings kept for the page's life, keyed "{provider}:{accountId}:{folderId}", so
// that reopening a folder shows at once while a fresh first page is fetched behind it.
import type { DriveFileList } from "../api/types";

const listings = new Map<string, DriveFileList>();

export const cloudListingKey = (provider: string, accountId: string, folderId: string) =>
  `${provider}:${accountId}:${folderId}`;

export function getCloudListing(key: string): DriveFileList | undefined {
  return listings.get(key);
}

export function setCloudListing(key: string, reply: DriveFileList): void {
  listings.set(key, reply);
}

export function clearCloudListingsWithPrefix(prefix: string): void {
  for (const key of [...listings.keys()]) if (key.startsWith(prefix)) listings.delete(key);
}

export function clearCloudListingCache(): void {
  listings.clear();
}
