// The cached reads the frame and the pages share.
import { useQuery } from '@tanstack/react-query';
import { api } from '../api';

export const useFiles = () => useQuery({ queryKey: ['files'], queryFn: api.getIngestedFiles });
export const useEntities = () => useQuery({ queryKey: ['entities'], queryFn: api.getEntities });
export const useProfile = () => useQuery({ queryKey: ['profile'], queryFn: api.getProfileSummary });
export const useTimeline = () => useQuery({ queryKey: ['timeline'], queryFn: api.getTimelineEvents });
export const useActiveTasks = () =>
  useQuery({ queryKey: ['tasks', 'Active', 1, 0], queryFn: () => api.getTasks('Active', 0, 1) });
export const useFacts = () => useQuery({ queryKey: ['facts'], queryFn: api.listFacts });
export const usePostings = () => useQuery({ queryKey: ['postings'], queryFn: api.listJobPostings });
export const useAccessRequests = () =>
  useQuery({ queryKey: ['accessRequests'], queryFn: api.listAccessRequests, refetchInterval: 30_000 });
