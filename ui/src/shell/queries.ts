// The cached reads the frame and the pages share.
import { useQuery } from '@tanstack/react-query';
import { api } from '../api';
import { keys } from './cache';

export const useFiles = () => useQuery({ queryKey: keys.files, queryFn: api.getIngestedFiles });
export const useEntities = () => useQuery({ queryKey: keys.entities, queryFn: api.getEntities });
export const useProfile = () => useQuery({ queryKey: keys.profile, queryFn: api.getProfileSummary });
export const useTimeline = () => useQuery({ queryKey: keys.timeline, queryFn: api.getTimelineEvents });
export const useActiveTasks = () =>
  useQuery({ queryKey: keys.taskPage('Active', 1, 0), queryFn: () => api.getTasks('Active', 0, 1) });
export const useFacts = () => useQuery({ queryKey: keys.facts, queryFn: api.listFacts });
export const usePostings = () => useQuery({ queryKey: keys.postings, queryFn: api.listJobPostings });
export const useAccessRequests = () =>
  useQuery({ queryKey: keys.accessRequests, queryFn: api.listAccessRequests, refetchInterval: 30_000 });
