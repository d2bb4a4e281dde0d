// A library item as the page receives it, in a module of its own: the list behind the grid and
// the item actions both speak of it, and neither imports the other for it.
export type Asset = {
  id: number;
  type: string;
  title: string;
  desc?: string;
  url?: string;
  page?: string;
  src?: string;
  path: string;
  fmt?: string;
  durS?: number;
  dur?: string;
  thumb?: string;
  tags?: string[];
  ai_tags?: string[];
  created_at?: number;
  when?: string;
  res?: string;
  size?: string;
  parent_id?: number | null;
  category_id?: number | null;
  exists?: boolean;
};
