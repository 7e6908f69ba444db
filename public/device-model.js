// Device rules of the devices page: tags, filters, groups and the photo thumbnail.
import { readAsDataUrl, decodeImage } from './image-file.js';

export const MAX_TAGS = 12;
export const MAX_TAG_CHARS = 20;
export const PHOTO_LIMIT = 40000;
export const PHOTO_FILE_LIMIT = 10 * 1024 * 1024;

export function parseDeviceTags(text) {
  const tags = [];
  const seen = new Set();
  for (const part of String(text ?? '').split(/[,，;；\r\n]/)) {
    const tag = part.trim();
    if (!tag || seen.has(tag.toLowerCase())) continue;
    seen.add(tag.toLowerCase());
    tags.push(tag);
  }
  if (tags.length > MAX_TAGS) throw new Error('每台设备最多 12 个标签');
  if (tags.some((t) => [...t].length > MAX_TAG_CHARS)) throw new Error('每个标签最多 20 字');
  return tags;
}

const collator = new Intl.Collator('zh-CN');

export function deviceGroups(devices) {
  return [...new Set(devices.map((d) => String(d.group ?? '').trim()).filter(Boolean))].sort(collator.compare);
}

export function deviceTags(devices) {
  const all = devices.flatMap((d) => (Array.isArray(d.tags) ? d.tags : []));
  return [...new Set(all.map(String).filter(Boolean))].sort(collator.compare);
}

export function filterDevices(devices, { query = '', group = 'all', tag = '', status = '' } = {}) {
  const q = String(query).trim().toLowerCase();
  return devices.filter((d) => {
    const g = String(d.group ?? '').trim();
    if (group === 'ungrouped' && g) return false;
    if (group.startsWith('group:') && g !== group.slice(6)) return false;
    const tags = Array.isArray(d.tags) ? d.tags.map(String) : [];
    if (tag && !tags.includes(tag)) return false;
    if (status && d.status !== status) return false;
    if (!q) return true;
    return [d.name, d.serialNumber, d.group, d.note, ...tags]
      .some((v) => String(v ?? '').toLowerCase().includes(q));
  });
}

export function isJpegDataUrl(value) {
  return typeof value === 'string' && /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(value);
}

export const THUMB_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif'];

// Picture file -> small JPEG data URL on white, under the back end's 40000-character cap.
export async function deviceThumbnail(file) {
  if (!file || !THUMB_TYPES.includes(file.type) || file.size > PHOTO_FILE_LIMIT) {
    throw new Error('请选择 10 MB 以内的 JPG、PNG、WebP 或 GIF 图片');
  }
  const img = await decodeImage(await readAsDataUrl(file, '图片读取失败'), '无法读取这张图片');
  const width = img.naturalWidth;
  const height = img.naturalHeight;
  if (!width || width > 20000 || height > 20000) throw new Error('图片尺寸过大');
  const scale = Math.min(1, 320 / width, 320 / height);
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.drawImage(img, 0, 0, canvas.width, canvas.height);
  for (const quality of [0.8, 0.65, 0.5, 0.35, 0.2]) {
    const url = canvas.toDataURL('image/jpeg', quality);
    if (url.length <= PHOTO_LIMIT) return url;
  }
  throw new Error('图片细节过多，请裁剪后重新选择');
}
